/*
 * Turns JSON results into compact JSON or readable text. For text, formatForPrinting lays out the
 * top level, dictionaryValueText flattens one more level onto a single line, and plainText falls
 * back to compact JSON for anything deeper: {"a":{"b":[1,2]}} prints as "A  b:[1,2]". The table
 * function stands apart and works on ready-made string cells.
 */
#include "cli/result_printing.h"

#include <string_view>

#include "util/strings.h"

namespace hollin::cli {
namespace {

// The generic text of values the layouts below do not handle: an absent value is empty,
// deeper lists and dictionaries are their compact JSON.
std::string genericText(const util::Json& value) {
  // Tested first because null would otherwise be encoded as the word "null".
  if (value.is_null()) {
    return {};
  }
  try {
    return util::dumpJson(value);
  } catch (const std::exception&) {
    return {};
  }
}

// The value must be binary, since get_binary throws on other types; callers test is_binary first.
// The bytes are copied out as they are, without any encoding.
std::string bytesText(const util::Json& value) {
  const auto& bytes = value.get_binary();
  return std::string(
      util::trimSpace(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

// A value's default text form, trimmed.
std::string plainText(const util::Json& value) {
  switch (value.type()) {
    case util::Json::value_t::string:
      return std::string(util::trimSpace(value.get_ref<const std::string&>()));
    case util::Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case util::Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case util::Json::value_t::number_unsigned:
      // Unsigned values have their own case because those above the int64_t maximum would not
      // survive the signed conversion.
      return std::to_string(value.get<uint64_t>());
    case util::Json::value_t::number_float:
      // dump gives the short form "1.5", where std::to_string would give "1.500000".
      return value.dump();
    default:
      return std::string(util::trimSpace(genericText(value)));
  }
}

std::string dictionaryValueText(const util::Json& value) {
  if (value.is_binary()) {
    return bytesText(value);
  }
  std::string text;
  // A flag, not a test for empty text, decides on the separator, so an empty first element still
  // counts: ["", "b"] gives ", b".
  bool first = true;
  if (value.is_array()) {
    for (const auto& element : value) {
      if (!first) {
        text += ", ";
      }
      first = false;
      text += plainText(element);
    }
    return text;
  }
  if (value.is_object()) {
    for (const auto& [key, inner] : value.items()) {
      if (!first) {
        text += ", ";
      }
      first = false;
      text += key;
      text += ':';
      text += plainText(inner);
    }
    return text;
  }
  return plainText(value);
}

}  // namespace

void writeResult(std::ostream& outputStream, const util::Json& value, bool shouldPrintJson) {
  if (shouldPrintJson) {
    std::string encoded;
    try {
      encoded = util::dumpJson(value);
    } catch (const std::exception&) {
      return;  // a value that cannot be encoded writes nothing
    }
    outputStream << encoded;
    return;
  }
  std::string text;
  formatForPrinting(text, value);
  outputStream << text;
}

void formatForPrinting(std::string& builder, const util::Json& value) {
  if (value.is_object()) {
    // nlohmann objects are std::map: keys are already in ascending byte order.
    size_t longest = 0;
    for (const auto& [key, inner] : value.items()) {
      longest = std::max(longest, key.size());
    }
    for (const auto& [key, inner] : value.items()) {
      builder += util::toUpper(key);
      // longest is at least the size of every key, so the subtraction cannot wrap. With the keys
      // "type" and "source", TYPE gets 6 - 4 + 2 = 4 spaces and SOURCE gets 2, which lines up the
      // values. Sizes are bytes, not display columns.
      builder.append(longest - key.size() + 2, ' ');
      builder += dictionaryValueText(inner);
      builder += '\n';
    }
    return;
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      builder += plainText(element);
      builder += '\n';
    }
    return;
  }
  if (value.is_binary()) {
    builder += bytesText(value);
    builder += '\n';
    return;
  }
  builder += plainText(value);
  builder += '\n';
}

std::string makeTableFromStringRecords(const std::vector<std::string>& headers,
                                       const std::map<std::string, std::vector<std::string>>& rows,
                                       int sortingColumn) {
  // cellOf returns a reference, so a row with too few cells needs a lasting empty string to refer
  // to. Cells beyond the last header are ignored.
  static const std::string kNoCell;
  auto cellOf = [](const std::vector<std::string>& cells, size_t column) -> const std::string& {
    return column < cells.size() ? cells[column] : kNoCell;
  };

  std::vector<size_t> widths(headers.size());
  for (size_t column = 0; column < headers.size(); ++column) {
    widths[column] = headers[column].size();
    for (const auto& [key, cells] : rows) {
      widths[column] = std::max(widths[column], cellOf(cells, column).size());
    }
  }

  // Rows start in key order (the map's), so a stable sort by a column keeps equal cells in key
  // order.
  std::vector<const std::vector<std::string>*> ordered;
  ordered.reserve(rows.size());
  for (const auto& [key, cells] : rows) {
    ordered.push_back(&cells);
  }
  if (sortingColumn >= 0) {
    const auto column = static_cast<size_t>(sortingColumn);
    // Cells compare as text, so "10" sorts before "9".
    std::stable_sort(ordered.begin(), ordered.end(), [&](const auto* a, const auto* b) {
      return cellOf(*a, column) < cellOf(*b, column);
    });
  }

  std::string table;
  auto appendLine = [&](const std::vector<std::string>& cells) {
    for (size_t column = 0; column < headers.size(); ++column) {
      const std::string& cell = cellOf(cells, column);
      table += cell;
      // The last column gets no padding, which keeps lines free of trailing spaces. In other
      // columns the width is the maximum over title and cells, so the subtraction below cannot
      // wrap.
      if (column + 1 < headers.size()) {
        table.append(widths[column] - cell.size() + 2, ' ');
      }
    }
    table += '\n';
  };
  appendLine(headers);
  for (const auto* cells : ordered) {
    appendLine(*cells);
  }
  return table;
}

}  // namespace hollin::cli
