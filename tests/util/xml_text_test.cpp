/*
 * Checks the decoding of XML character references in element text: a table of accepted inputs with
 * their results, then a list of malformed ones that must be refused.
 */
#include "util/xml_text.h"

#include <gtest/gtest.h>

namespace hollin::util {
namespace {

TEST(XmlText, DecodesReferencesAndTrims) {
  struct Row {
    const char* name;
    std::string_view raw;
    std::string_view decoded;
  };
  // Trimming applies to raw whitespace only, so a space written as &#32; survives. Decoded output
  // is not scanned again: &amp;quot; becomes &quot; and stays so.
  for (const Row& row : {
           Row{"plain", "abc", "abc"},
           Row{"trimmed", " \n\t 42 \r\n", "42"},
           Row{"quoted_etag", "&quot;0cc175b9c0f1b6a831c399e269772661&quot;",
               "\"0cc175b9c0f1b6a831c399e269772661\""},
           Row{"all_named", "&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
           Row{"decimal", "&#34;x&#34;", "\"x\""},
           Row{"hex_either_case", "&#x22;&#X4a;", "\"J"},
           Row{"multibyte", "&#xE9;&#x20AC;&#x1F600;", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
           Row{"encoded_space_kept", "&#32;a&#x20;", " a "},
           Row{"amp_not_decoded_twice", "&amp;quot;", "&quot;"},
           Row{"empty", "", ""},
       }) {
    SCOPED_TRACE(row.name);
    auto decoded = decodeXmlText(row.raw);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, row.decoded);
  }
}

TEST(XmlText, RefusesBadReferences) {
  // Besides bad syntax, this covers numbers that are no valid character: zero, the surrogate D800,
  // 110000, which is one past the last code point, and a value wider than 32 bits.
  for (std::string_view raw : {"&", "a &amp b", "&unknown;", "&;", "&#;", "&#x;", "&#0;",
                               "&#xD800;", "&#x110000;", "&#12a;", "&#x123456789;"}) {
    SCOPED_TRACE(raw);
    EXPECT_FALSE(decodeXmlText(raw));
  }
}

}  // namespace
}  // namespace hollin::util
