#include "cli/result_printing.h"

namespace hollin::cli {

void writeResult(std::ostream& outputStream, const util::Json& value, bool shouldPrintJson) {
  if (shouldPrintJson) {
    outputStream << util::dumpJson(value);
    return;
  }
  std::string text;
  formatForPrinting(text, value);
  outputStream << text;
}

void formatForPrinting(std::string& /*builder*/, const util::Json& /*value*/) {}

std::string makeTableFromStringRecords(const std::vector<std::string>& /*headers*/,
                                       const std::map<std::string, std::vector<std::string>>&
                                       /*rows*/,
                                       int /*sortingColumn*/) {
  return {};
}

std::string formatSize(int64_t /*size*/) { return {}; }

}  // namespace hollin::cli
