// Percent-encoding of object keys for answers with "encoding-type" url (object and upload
// listings). Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace hollin::s3 {

// Copies the text, writing as "%XX" (upper-case hex, one per byte) the bytes 0-44 (control
// characters, space through ","), 58-64 (":" through "@"), 91-94 ("[" through "^"), 96
// ("`"), every byte above 122 (so each byte of a multi-byte UTF-8 character), and "/" when
// encodeSlash is set. Letters, digits, "-", ".", "_" (and "/" otherwise) are copied as they
// are, so the result is plain ASCII that any XML document carries.
std::string encodeUrlString(std::string_view text, bool encodeSlash);

}  // namespace hollin::s3
