/*
 * Creates a Larder with its data source and logging set; the other fields keep their defaults.
 */
#include "s3/larder.h"

namespace hollin::s3 {

std::unique_ptr<Larder> initLarderObject(std::string_view dataSource) {
  auto larder = std::make_unique<Larder>();
  larder->zpool = std::string(dataSource);
  larder->sysLogger = log::openSysLogger();
  larder->logWriter = std::make_unique<log::LogWriter>();
  return larder;
}

}  // namespace hollin::s3
