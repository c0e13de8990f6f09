// JSON values and their text form. The document type is nlohmann::json, whose objects are
// std::map, so member names are kept in ascending byte order. Safe from any thread for
// distinct values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace hollin::util {

using Json = nlohmann::json;

// Compact text (no spaces, no line end) with members in ascending byte order and "<", ">",
// "&" (and U+2028, U+2029) written as \u003c, \u003e, \u0026 (\u2028, \u2029), so the text
// is safe inside HTML. Invalid UTF-8 becomes U+FFFD.
std::string dumpJson(const Json& value);

// Parses one JSON document; the error names what is wrong and where.
Result<Json> parseJson(std::string_view text);

// The members of an object whose values are all plain strings (printable ASCII, no escape),
// as views into text, in the order written; nothing for any other text, which parseJson then
// reads. The store's metadata records are such objects, read on every object request.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> parsePlainStringObject(
    std::string_view text);

// A string member's value, or empty when the member is missing or not a string.
std::string jsonString(const Json& object, std::string_view name);

// The value as an integer when it is a JSON integer from min to max; nothing for any other
// value (a fraction, a float such as 1e80, a text), which a conversion would get wrong.
std::optional<int64_t> jsonIntegerIn(const Json& value, int64_t min, int64_t max);

}  // namespace hollin::util
