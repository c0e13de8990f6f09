// The XML body of a request (a part list, a delete list, a CORS or ACL document), read whole
// whatever its framing (a declared length, HTTP chunked without one, aws-chunked) and checked
// against its digests, within the operation's limit. One call per request, on its task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/larder_access.h"
#include "s3/answers/s3_errors.h"
#include "s3/body/aws_chunked.h"
#include "s3/http_types.h"
#include "s3/larder.h"
#include "util/error.h"
#include "util/xml_iterator.h"

namespace hollin::s3 {

// What an XML body is read with.
struct XmlBodyRequest {
  const Larder& larder;
  const accounts::LarderAccess& account;
  const Request& request;
  int64_t contentLength = -1;                   // the declared raw length, -1 when unknown
  const ChunkSigningInputs* signing = nullptr;  // checks a signed streaming body's chunks
  int64_t maxBytes = 0;                         // the largest body the operation takes
};

// The decoded body, whole: its framing removed, every digest it announces checked (a
// Content-MD5, X-Amz-Content-Sha256, an announced checksum), read to its end. Fails with
// MalformedXML "The XML you provided was larger than %d bytes" for a body declared or found
// longer than maxBytes (found so after reading at most one piece past the limit), or with
// the body's own failure (IncompleteBody, BadDigest, XAmzContentSHA256Mismatch,
// InvalidRequest, InvalidSecurity), its step "readXmlBody". An empty body is "".
S3Result<std::string> readXmlBody(const XmlBodyRequest& body);

// Scans a whole document read by readXmlBody: onTag receives each element whose name begins
// with one of matchingTags (all when empty), as util::XmlIterator reports it. Fails with the
// scanner's or the callback's error.
Status scanXmlBody(std::string_view document, std::vector<std::string> matchingTags,
                   const util::XmlTagCallback& onTag);

}  // namespace hollin::s3
