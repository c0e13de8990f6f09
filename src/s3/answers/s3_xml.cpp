/*
 * Builds XML answers piece by piece in the ServerWriter: beginS3SuccessfulXml comes first, then
 * one call for each simple element. Write results are discarded, so callers do not learn of a
 * failed write here.
 */
#include "s3/answers/s3_xml.h"

#include "s3/answers/server_writer.h"

namespace hollin::s3 {
namespace {

void writeText(ServerWriter& writer, std::string_view text) {
  (void)writer.write(std::span<const char>(text.data(), text.size()));
}

void openTag(ServerWriter& writer, std::string_view name) {
  // The line break precedes the opening tag only, so no whitespace is added to the element's
  // value.
  writeText(writer, "\n<");
  writer.writeXmlString(name);
  writeText(writer, ">");
}

void closeTag(ServerWriter& writer, std::string_view name) {
  writeText(writer, "</");
  writer.writeXmlString(name);
  writeText(writer, ">");
}

}  // namespace

void beginS3SuccessfulXml(Larder& larder, ServerWriter& writer, const Request& request) {
  (void)larder;
  (void)request;
  // Headers are set before the first body bytes, which they must precede in an HTTP response.
  writer.headers().set("Content-Type", "application/xml");
  writer.headers().set("x-amz-bucket-region", kS3Region);
  writer.writeHeader(200);
  writeText(writer, kXmlPrologue);
}

void writeXmlTagString(ServerWriter& writer, std::string_view name, std::string_view value) {
  openTag(writer, name);
  writer.writeXmlString(value);
  closeTag(writer, name);
}

void writeXmlTagInteger(ServerWriter& writer, std::string_view name, int64_t value) {
  openTag(writer, name);
  writer.writeInteger(value);
  closeTag(writer, name);
}

}  // namespace hollin::s3
