// Client commands run as series of S3 requests, in-process through the router or over HTTP,
// and their answers turned into output: bodies, header dumps, listing tables and error
// messages. One command runs on one thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <istream>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/s3_translate.h"
#include "s3/http_client.h"
#include "s3/larder.h"
#include "util/error.h"
#include "util/params.h"

namespace hollin::client {

// One client command and where its bytes come from and go.
struct ClientRequestContext {
  s3::Larder& larder;
  s3::HttpClient* httpClient;  // null: handed in-process to the router
  std::string_view command;    // "s3", "list", "cat", "upload", ...
  util::ParamsMap& params;     // `cmd` holds the S3 action
  std::string_view address;    // "/" in-process, else the server's URL
  std::istream* input;         // request body; null for none
  int64_t knownSize;           // body length; -1 unknown, 0 no body
  std::ostream& output;        // answer bodies and listings
  std::ostream* outputFile;    // a download's destination, null otherwise
  std::ostream& progress;      // the upload display (standard output)
};

// Runs the command: "list" pages through a listing and prints it, "upload" and "pipe" send a
// multipart upload, anything else is one request. Fails with the first failing request's
// message ("Error %d %s: %s: %s" for an S3 error answer). An upload also fails when its input
// cannot be read or ends before the knownSize bytes it held at the start; its multipart
// upload is then aborted and the object stays as it was.
Status performClientRequests(const ClientRequestContext& context);

// What came back for one request.
struct ClientAnswer {
  int status = 0;
  s3::HeaderMap headers;
};

// Called with the answer's status and headers before any of its body is written.
using AnswerHeadCallback = std::function<void(int status, const s3::HeaderMap& headers)>;

// Sends one signed request and puts the answer's body into out (or drops it). With
// printHeaders the status line and headers go to out first. Unless the larder passes S3
// errors through, a status of 300 or more fails with the answer's error document, and a
// body shorter than its Content-Length fails.
Result<ClientAnswer> sendClientRequest(s3::Larder& larder, s3::HttpClient* httpClient,
                                       SignedRequest& signedRequest, std::ostream* out,
                                       bool printHeaders, const AnswerHeadCallback& onHead = {});

// None below 300; otherwise "Error %d %s" (status, reason) for an empty body, else
// "Error %d %s: %s: %s" with the Code (or the reason), Resource and Message of the document.
Status readErrorFromXmlBuffer(int status, std::string_view body);

// The decoded text of the first element with this name in an XML document; empty when
// missing.
std::string xmlElementText(std::string_view xml, std::string_view element);

// An answer of 200 may still carry an error document (a completion or copy that failed
// late): fails with "Error 200 %s: %s: %s" (code, resource, message) when it does.
Status checkNotErrorDocument(std::string_view xml);

// One gathered listing entry.
struct ClientListEntry {
  int kind = 0;  // 0 bucket, 1 common prefix, 2 object
  std::string name;
  std::string timestamp;  // as received
  int64_t size = 0;
};

// What one listing page said.
struct ListPage {
  std::vector<ClientListEntry> entries;
  std::string marker;             // NextMarker
  std::string continuationToken;  // NextContinuationToken
  bool truncated = false;
};

// Reads the entries and the paging values of one ListBuckets, ListObjects or ListObjectsV2
// answer. Fails on a malformed document.
Result<ListPage> parseListPage(std::string_view xml);

// The listing table: one line per entry, sizes right-aligned, times in the local zone
// ("_2 Jan 15:04" this year, "_2 Jan  2006" otherwise), names shown below firstPrefix.
// `now` decides the current year.
std::string formatListing(const std::vector<ClientListEntry>& entries, std::string_view firstPrefix,
                          std::time_t now);

}  // namespace hollin::client
