/*
 * Builds a Larder with its loggers in place and applies the object size limit from its text
 * setting. Both belong before serving starts, because requests read these fields without a lock.
 */
#include "s3/larder.h"

#include <utility>

#include "util/format.h"
#include "util/strings.h"

namespace hollin::s3 {

std::unique_ptr<Larder> initLarderObject(std::string_view dataSource) {
  auto larder = std::make_unique<Larder>();
  larder->zpool = std::string(dataSource);
  larder->sysLogger = log::openSysLogger();
  larder->logWriter = std::make_unique<log::LogWriter>();
  return larder;
}

Status setMaxObjectSize(Larder& larder, std::string_view text) {
  const std::string_view trimmed = util::trimSpace(text);
  size_t digits = 0;
  while (digits < trimmed.size() && trimmed[digits] >= '0' && trimmed[digits] <= '9') {
    ++digits;
  }
  // Blanks between number and unit are not trimmed, so "5 GiB" yields " gib", matches no unit and
  // is refused.
  const std::string unit = util::toLower(trimmed.substr(digits));
  int shift = -1;
  for (const auto& [name, bits] :
       {std::pair{"", 0}, {"kib", 10}, {"mib", 20}, {"gib", 30}, {"tib", 40}}) {
    if (unit == name) {
      shift = bits;
    }
  }
  const auto number = util::parseDecimal(trimmed.substr(0, digits));
  // Checked before shifting: a larger number would overflow, and is above the bound anyway.
  if (digits == 0 || shift < 0 || !number || *number <= 0 || *number > (kMaxObjectBytes >> shift)) {
    return fail(util::formatText(
        "The largest object size \"%s\" must be a number of bytes from 1 to %d (5TiB), with an "
        "optional KiB, MiB, GiB or TiB",
        text, kMaxObjectBytes));
  }
  larder.maxObjectSize = *number << shift;
  return {};
}

}  // namespace hollin::s3
