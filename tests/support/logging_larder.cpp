/*
 * Sends a larder's log to the console files and, before each reading, gives the background writer
 * up to 20 seconds to go idle so that earlier lines have arrived.
 */
#include "support/logging_larder.h"

#include <chrono>

#include "log/log_writer.h"

namespace hollin::testing {

LoggingLarder::LoggingLarder() : larder(s3::initLarderObject("")) {
  larder->logWriter = std::make_unique<log::LogWriter>(console_.console());
  larder->sysLogger.reset();
}

LoggingLarder::~LoggingLarder() { larder->logWriter.reset(); }

std::string LoggingLarder::out() {
  larder->logWriter->waitIdle(std::chrono::seconds(20));
  return console_.out();
}

std::string LoggingLarder::err() {
  larder->logWriter->waitIdle(std::chrono::seconds(20));
  return console_.err();
}

}  // namespace hollin::testing
