// The S3 XML toolkit: the start of a successful XML answer and one-line elements, written
// straight into a ServerWriter without building intermediate texts. Same threading as the
// writer: one request's task.
#pragma once

#include <cstdint>
#include <string_view>

#include "s3/http_types.h"

namespace hollin::s3 {

struct Larder;
class ServerWriter;

inline constexpr std::string_view kXmlPrologue = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
inline constexpr std::string_view kS3Region = "ap-southeast-4";

// Sets Content-Type "application/xml" and x-amz-bucket-region, status 200 unless one is
// set, and writes the prologue line.
void beginS3SuccessfulXml(Larder& larder, ServerWriter& writer, const Request& request);

// Write "\n<name>value</name>" with name and value escaped (ServerWriter::writeXmlString).
void writeXmlTagString(ServerWriter& writer, std::string_view name, std::string_view value);
void writeXmlTagInteger(ServerWriter& writer, std::string_view name, int64_t value);

}  // namespace hollin::s3
