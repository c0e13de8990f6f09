/*
 * Writes the XML building blocks of S3 answers into a ServerWriter: first the headers, a 200
 * status and the prologue, then elements made of an opening tag, a value and a closing tag.
 */
#include "s3/s3_xml.h"

#include "s3/server_writer.h"

namespace hollin::s3 {
namespace {

void writeText(ServerWriter& writer, std::string_view text) {
  (void)writer.Write(std::span<const char>(text.data(), text.size()));
}

void openTag(ServerWriter& writer, std::string_view name) {
  writeText(writer, "\n<");
  writer.WriteXmlString(name);
  writeText(writer, ">");
}

void closeTag(ServerWriter& writer, std::string_view name) {
  writeText(writer, "</");
  writer.WriteXmlString(name);
  writeText(writer, ">");
}

}  // namespace

void beginS3SuccessfulXml(Larder& larder, ServerWriter& writer, const Request& request) {
  (void)larder;
  (void)request;
  writer.Header().set("Content-Type", "application/xml");
  writer.Header().set("x-amz-bucket-region", kS3Region);
  // The writer keeps its first status, so an error answer written after this point would still go
  // out as 200; failures must be settled before.
  writer.WriteHeader(200);
  writeText(writer, kXmlPrologue);
}

void writeXmlTagString(ServerWriter& writer, std::string_view name, std::string_view value) {
  openTag(writer, name);
  writer.WriteXmlString(value);
  closeTag(writer, name);
}

void writeXmlTagInteger(ServerWriter& writer, std::string_view name, int64_t value) {
  openTag(writer, name);
  writer.WriteInteger(value);
  closeTag(writer, name);
}

}  // namespace hollin::s3
