// The text of an XML element as the sender meant it: XmlIterator reports raw text, with
// entities still encoded ("&quot;abc&quot;" for an ETag sent in quotes). Pure functions;
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hollin::util {

// Trims ASCII white space from both ends of the raw text, then decodes the references
// &quot; &amp; &lt; &gt; &apos; and the numeric &#NNN; / &#xHH; (written as UTF-8). Nothing
// when a reference is unknown, unterminated, or names no valid character (0, a surrogate,
// beyond U+10FFFF). White space that a reference produces stays.
std::optional<std::string> decodeXmlText(std::string_view raw);

}  // namespace hollin::util
