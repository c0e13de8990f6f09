// Printing of administration results (JSON or aligned text), text tables and byte sizes.
// Pure functions apart from the stream they are given; safe from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "util/format.h"
#include "util/json.h"

namespace hollin::cli {

// Writes one result to `outputStream`: compact JSON (sorted keys, "<" ">" "&" escaped, no line
// end) when shouldPrintJson, else the text of formatForPrinting. An empty dictionary or list
// writes nothing in text form.
void writeResult(std::ostream& outputStream, const util::Json& value, bool shouldPrintJson);

// Appends the text form of `value` to `builder`: a dictionary as aligned "KEY  value" lines,
// a list as one line per element, anything else as one line.
void formatForPrinting(std::string& builder, const util::Json& value);

// Rows: row key to cells, exactly one cell per header. sortingColumn < 0 orders rows by key,
// otherwise by that column. Columns are separated by at least two spaces; no trailing spaces.
std::string makeTableFromStringRecords(const std::vector<std::string>& headers,
                                       const std::map<std::string, std::vector<std::string>>& rows,
                                       int sortingColumn);

// "1 byte", "12 bytes", "1.5K", ... (the client's progress display uses it too).
using util::formatSize;

// The keys of any map with text keys, ascending by byte value.
template <class Map>
std::vector<std::string> getSortedKeys(const Map& map) {
  std::vector<std::string> keys;
  keys.reserve(map.size());
  for (const auto& [key, value] : map) {
    keys.emplace_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace hollin::cli
