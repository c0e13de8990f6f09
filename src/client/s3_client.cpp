/*
 * Turns a client command into signed S3 requests, sends them and shows the outcome.
 * performClientRequests picks one of three flows: a listing that follows its pages, a multipart
 * upload fed from a stream, or one plain request. The flows build and send through sendPlan, which
 * ends in sendClientRequest; that goes to the router inside this process when there is no HTTP
 * client, else over the network. Both routes turn a status of 300 or more into an error read from
 * the XML body, unless the Larder passes client errors through. An upload runs in the order
 * create, parts, complete, and a failure once its id is known sends an abort.
 */
#include "client/s3_client.h"

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "client/progress.h"
#include "s3/answers/cli_writer.h"
#include "s3/answers/server_writer.h"
#include "s3/front/serve_http.h"
#include "util/base64.h"
#include "util/digest.h"
#include "util/format.h"
#include "util/hex.h"
#include "util/reader.h"
#include "util/strings.h"
#include "util/xml_iterator.h"
#include "util/xml_text.h"

namespace hollin::client {
namespace {

// S3 takes no part below 5 MiB except the last, and no more than 10,000 parts in one upload. Parts
// of exactly 5 MiB therefore reach 52,428,800,000 bytes; Upload::partSize grows the part beyond
// that.
constexpr int64_t kPartSize = 5242880;
constexpr int64_t kMaxParts = 10000;
// Error documents are small; a longer body is cut here.
constexpr size_t kMaxErrorBody = 1048576;

// The command's input stream as a reader; `name` says what it reads in messages.
class StreamReader final : public util::Reader {
 public:
  StreamReader(std::istream& in, std::string name) : in_(in), name_(std::move(name)) {}
  Result<size_t> read(std::span<char> buf) override {
    if (buf.empty()) {
      return 0;
    }
    // A read that meets the end sets eof yet may still have delivered bytes. Those are returned
    // first, and the following call skips the read and reports the end: 10 bytes into a 64-byte
    // buffer give 10, then 0.
    if (!in_.eof()) {
      in_.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      const auto got = static_cast<size_t>(in_.gcount());
      if (in_.bad()) {
        return fail("read " + name_ + ": stream failed");
      }
      if (got > 0) {
        return got;
      }
    }
    // A file stream ends its data on a failed read as on the end of the file; its sync
    // says which it was.
    std::streambuf* buffer = in_.rdbuf();
    // Cleared so that a value left by an earlier call is not reported as the reason for this
    // failure.
    errno = 0;
    if (buffer != nullptr && buffer->pubsync() == -1) {
      const int err = errno;
      if (err != 0) {
        return std::unexpected(errorFromErrno(err, "read " + name_));
      }
      return fail("read " + name_ + ": the input could not be read");
    }
    return 0;
  }

 private:
  // Held by reference: the stream has to outlive the reader.
  std::istream& in_;
  std::string name_;
};

// Counts what a reader gave.
class CountingReader final : public util::Reader {
 public:
  explicit CountingReader(util::Reader& inner) : inner_(inner) {}
  Result<size_t> read(std::span<char> buf) override {
    auto got = inner_.read(buf);
    if (got) {
      count += static_cast<int64_t>(*got);
    }
    return got;
  }
  int64_t count = 0;

 private:
  util::Reader& inner_;
};

// Gives an empty string for an absent option, so callers cannot tell a missing option from one set
// to nothing.
std::string optionText(const util::ParamsMap& params, std::string_view name) {
  auto found = params.find(std::string(name));
  return found == params.end() ? std::string() : found->second;
}

// What the command reads its body from, as messages name it.
std::string inputName(const ClientRequestContext& context) {
  std::string src = optionText(context.params, "src");
  return src.empty() ? std::string("standard input") : src;
}

// Reads until buf is full or the input ends: a pipe gives at most 64 KiB per read.
Result<size_t> fillFrom(util::Reader& in, std::span<char> buf) {
  size_t filled = 0;
  while (filled < buf.size()) {
    auto got = in.read(buf.subspan(filled));
    if (!got) {
      return std::unexpected(got.error());
    }
    if (*got == 0) {
      break;
    }
    filled += *got;
  }
  // A count below buf.size() means the input has ended; Upload::run relies on this to notice a
  // file that was cut short.
  return filled;
}

// Copies the body to `out` in blocks until a read gives 0. With a null `out` the bytes are dropped
// but still read and counted, so the caller can compare `copied` with the declared length. A
// stream that fails stops the copy at once instead of reading the rest.
Status writeBody(util::Reader& body, std::ostream* out, int64_t& copied) {
  std::vector<char> buf(256 * 1024);
  while (true) {
    auto got = body.read(buf);
    if (!got) {
      return std::unexpected(got.error());
    }
    if (*got == 0) {
      return {};
    }
    copied += static_cast<int64_t>(*got);
    if (out != nullptr) {
      out->write(buf.data(), static_cast<std::streamsize>(*got));
      if (!*out) {
        return fail("write failed: output stream");
      }
    }
  }
}

// Tells a cut connection from a complete answer: 100 bytes declared and 60 received is an error. A
// HEAD answer declares a length without sending a body, an error status is reported by other
// means, and a negative `declared` means the length is unknown, so these pass.
Status checkFullBody(const s3::Request& request, int status, int64_t declared, int64_t got) {
  if (request.method == "HEAD" || status >= 300 || declared < 0 || got >= declared) {
    return {};
  }
  return fail(util::formatText("%s %s: the answer's body ended after %d of %d bytes",
                               request.method, request.path, got, declared));
}

Result<ClientAnswer> sendInProcess(s3::Larder& larder, SignedRequest& signedRequest,
                                   std::ostream* out, bool printHeaders,
                                   const AnswerHeadCallback& onHead) {
  s3::Request& request = signedRequest.request;
  // Stands in for a missing body so that the handler has a reader to call. It lives on this stack
  // frame, which is why the pointer is set back to null before the function returns.
  s3::EmptyBodyReader empty;
  if (request.body == nullptr) {
    request.body = &empty;
  } else if (request.contentLength < 0) {
    // As the network layer hands over a chunked body: its end is the reader's end.
    request.headers.set("Transfer-Encoding", "chunked");
  }
  s3::CliWriter writer;
  writer.outputStream = out;
  // Has to hold a value, even an empty one: it is dereferenced below when the status is turned
  // into an error.
  writer.xmlError = std::string();
  writer.shouldPassthroughS3ClientErrors = larder.shouldPassthroughS3ClientErrors;
  if (printHeaders || onHead) {
    // The caller's callback sees the status and headers before they are printed. The lambda
    // captures by reference, which holds because the writer does not outlive this function.
    writer.onHeaders = [&](s3::CliWriter& head) {
      if (onHead) {
        onHead(head.statusCode, head.headers());
      }
      if (printHeaders) {
        s3::writeResponseHeaders(head);
      }
    };
  }
  {
    // The server writer wraps `writer` and lives in its own block, so it is finished and destroyed
    // before the status, headers and byte count are read from `writer`.
    auto server = s3::openServerWriter(larder, writer);
    s3::handleS3(larder, *server, request);
    s3::finishServerWriter(larder, server.get());
  }
  if (request.body == &empty) {
    request.body = nullptr;
  }
  if (out != nullptr && !*out) {
    return fail("write failed: output stream");
  }
  ClientAnswer answer{writer.statusCode, writer.headers()};
  // In passthrough mode an error status comes back as a normal answer, so the caller has to look
  // at the status itself.
  if (larder.shouldPassthroughS3ClientErrors) {
    return answer;
  }
  if (auto error = readErrorFromXmlBuffer(writer.statusCode, *writer.xmlError); !error) {
    return std::unexpected(error.error());
  }
  // A missing or malformed Content-Length becomes -1, which makes checkFullBody skip the
  // comparison.
  const auto declared = util::parseDecimal(writer.headers().get("Content-Length"));
  if (auto full =
          checkFullBody(request, writer.statusCode, declared.value_or(-1), writer.bytesWritten);
      !full) {
    return std::unexpected(full.error());
  }
  return answer;
}

Result<ClientAnswer> sendRemote(s3::Larder& larder, s3::HttpClient& http,
                                SignedRequest& signedRequest, std::ostream* out, bool printHeaders,
                                const AnswerHeadCallback& onHead) {
  s3::Request& request = signedRequest.request;
  s3::OutgoingRequest outgoing;
  outgoing.method = request.method;
  outgoing.scheme = signedRequest.scheme;
  outgoing.host = request.host;
  outgoing.target = signedRequest.target();
  outgoing.headers = request.headers;
  outgoing.body = request.body;
  // No body is sent as length 0. With a body, contentLength is handed on as it is, including the
  // negative value that marks an unknown length.
  outgoing.contentLength = request.body == nullptr ? 0 : request.contentLength;
  auto sent = http.send(outgoing);
  if (!sent) {
    return std::unexpected(sent.error());
  }
  // Refers into `sent`, which must stay alive until the body has been read.
  s3::IncomingResponse& response = **sent;
  ClientAnswer answer{response.status, response.headers};
  if (onHead) {
    onHead(response.status, response.headers);
  }
  if (printHeaders) {
    s3::CliWriter head;
    head.outputStream = out;
    head.statusCode = response.status;
    head.headers() = response.headers;
    s3::writeResponseHeaders(head);
  }
  int64_t copied = 0;
  // An error body reaches `out` only in passthrough mode. Otherwise it is gathered below and
  // becomes the error text, so an output file does not receive an XML error document in place of
  // the object.
  if (larder.shouldPassthroughS3ClientErrors || response.status < 300) {
    if (auto written = writeBody(response.body(), out, copied); !written) {
      return std::unexpected(written.error());
    }
    // The length is compared in both modes, but a short body is an error only without passthrough.
    if (auto full = checkFullBody(request, response.status, response.contentLength, copied);
        !full && !larder.shouldPassthroughS3ClientErrors) {
      return std::unexpected(full.error());
    }
    return answer;
  }
  std::string body;
  std::vector<char> buf(64 * 1024);
  // The limit is tested before each read, so the text may pass it by up to one buffer less one
  // byte.
  while (body.size() < kMaxErrorBody) {
    auto got = response.body().read(buf);
    if (!got) {
      return fail(util::formatText("Error %d %s: %v", response.status,
                                   s3::httpStatusText(response.status), got.error()));
    }
    if (*got == 0) {
      break;
    }
    body.append(buf.data(), *got);
  }
  if (auto error = readErrorFromXmlBuffer(response.status, body); !error) {
    return std::unexpected(error.error());
  }
  return answer;
}

// The key pair is read from the context and not from `params`: the upload flow builds its own
// parameters, which do not carry the keys. An empty key counts as missing and fails before
// anything is sent.
Result<SignedRequest> buildRequest(const ClientRequestContext& context,
                                   const util::ParamsMap& params, int64_t bodySize,
                                   util::Reader* body) {
  const std::string access = optionText(context.params, "access");
  const std::string secret = optionText(context.params, "secret");
  if (access.empty() || secret.empty()) {
    return fail("--access and --secret are required for remote S3 requests");
  }
  return buildS3ClientRequest(context.larder, context.address, access, secret, params, bodySize,
                              body);
}

// The common path of the three flows: build and sign, then send. An error from either step is
// returned unchanged. `body` may be null for a request without one, and `out` may be null when the
// answer's body is not wanted.
Result<ClientAnswer> sendPlan(const ClientRequestContext& context, const util::ParamsMap& params,
                              int64_t bodySize, util::Reader* body, std::ostream* out,
                              bool printHeaders = false) {
  auto request = buildRequest(context, params, bodySize, body);
  if (!request) {
    return std::unexpected(request.error());
  }
  return sendClientRequest(context.larder, context.httpClient, *request, out, printHeaders);
}

Status runSingle(const ClientRequestContext& context) {
  // Declared outside the `if` because sendPlan reads through a pointer to it; without an input it
  // stays empty and the request gets no body.
  std::optional<StreamReader> input;
  if (context.input != nullptr) {
    input.emplace(*context.input, inputName(context));
  }
  // An output file, when there is one, takes the place of the command's normal output, for the
  // printed headers as well as for the body.
  std::ostream* out = context.outputFile != nullptr ? context.outputFile : &context.output;
  const bool printHeaders = optionText(context.params, "print-headers") == "true";
  auto answer = sendPlan(context, context.params, context.knownSize, input ? &*input : nullptr, out,
                         printHeaders);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  return {};
}

// The state of one upload. `sent` counts the bytes of the parts the store has accepted, and it
// drives the progress bar, the part limits and the end of the loop. `uploadId` is empty until
// CreateMultipartUpload has answered, and abort needs it. The context is a reference and must
// outlive the upload.
struct Upload {
  const ClientRequestContext& context;
  std::string path;
  std::string uploadId;
  int64_t sent = 0;

  // Starts each request from a fresh set that keeps just the x-amz-meta- options of the command.
  // Copying them all would leak options meant for the command itself into the upload's requests.
  util::ParamsMap paramsFor(std::string_view cmd) const {
    util::ParamsMap params;
    for (const auto& [name, value] : context.params) {
      if (name.starts_with("x-amz-meta-")) {
        params[name] = value;
      }
    }
    params["cmd"] = std::string(cmd);
    params["path"] = path;
    return params;
  }

  void draw(bool done, int64_t size) {
    context.progress << drawUploadProgress(done, path, sent, size);
    context.progress.flush();
  }

  // Every part but the last is this long: 5 MiB, or more when 10000 parts would not hold
  // the known size.
  int64_t partSize() const {
    if (context.knownSize <= 0) {
      return kPartSize;
    }
    // Rounds up, so that 10,000 parts are enough: 60,000,000,001 bytes give parts of 6,000,001
    // bytes, where rounding down would leave one byte for a part 10,001.
    return std::max(kPartSize, (context.knownSize + kMaxParts - 1) / kMaxParts);
  }

  Status run() {
    // The display begins by moving the cursor up two lines; these two line feeds make room for the
    // first drawing so that it does not overwrite earlier output.
    context.progress << "\n\n";
    draw(false, context.knownSize);
    const std::string source = inputName(context);
    StreamReader input(*context.input, source);
    std::vector<char> part(static_cast<size_t>(partSize()));
    // A file is sent as long as it was when the upload began: one that ends sooner was cut
    // while it was read, and what arrived would be stored as if it were the whole file.
    auto fill = [&]() -> Result<size_t> {
      // Asks for no more than what is left of a known size, so bytes added to the file meanwhile
      // are not sent. For 12,000,000 bytes the requests are 5,242,880, 5,242,880 and 1,514,240.
      // With no known size a whole part is asked for and a short result is the normal end.
      size_t want = part.size();
      if (context.knownSize > 0) {
        want = static_cast<size_t>(std::min<int64_t>(want, context.knownSize - sent));
      }
      auto got = fillFrom(input, std::span(part.data(), want));
      if (got && context.knownSize > 0 && *got < want) {
        return fail(util::formatText("read %s: the file ended after %d of its %d bytes", source,
                                     sent + static_cast<int64_t>(*got), context.knownSize));
      }
      return got;
    };
    // The first part is read before the upload is created, so an unreadable input fails without
    // leaving an open upload at the store.
    auto first = fill();
    if (!first) {
      return std::unexpected(first.error());
    }
    // Reached only when the size was not known to be above 0, since fill has already failed an
    // empty read of a file with a known size.
    if (*first == 0) {
      // Nothing to send: a multipart upload needs at least one part, so an empty object is
      // one PutObject.
      auto put = sendPlan(context, paramsFor("PutObject"), 0, nullptr, nullptr);
      if (!put) {
        return std::unexpected(put.error());
      }
      draw(true, 0);
      return {};
    }
    std::ostringstream created;
    auto create = sendPlan(context, paramsFor("CreateMultipartUpload"), 0, nullptr, &created);
    if (!create) {
      return std::unexpected(create.error());
    }
    uploadId = xmlElementText(created.str(), "UploadId");
    if (uploadId.empty()) {
      return fail("CreateMultipartUpload answered no UploadId");
    }
    // From here the store holds an open upload, so a failure of a part, of a later read or of the
    // completion has to abort it. The status returned is that of the failure, not of the abort.
    Status done = sendParts(part, *first, fill);
    if (!done) {
      abort();
    }
    return done;
  }

  // Sends the part already in the buffer, then refills the same buffer for the next one, so a
  // single part is in memory at a time. `length` is the size of the part in hand; 0 from fill ends
  // an input of unknown size.
  template <class Fill>
  Status sendParts(std::vector<char>& part, size_t length, Fill& fill) {
    std::vector<std::string> etags;
    while (length > 0) {
      // Part numbers start at 1 and follow the number of tags collected, so the tag at index i
      // belongs to part i + 1. The completion document below is built on that.
      const int partNumber = static_cast<int>(etags.size()) + 1;
      auto md5 = util::createHasher("md5");
      md5->update(util::asBytes(std::string_view(part.data(), length)));
      util::ParamsMap params = paramsFor("UploadPart");
      params["upload-id"] = uploadId;
      params["part-number"] = std::to_string(partNumber);
      // The digest goes with the part so that the store can compare it with the bytes it received.
      params["md5"] = util::getHashSumBase64(*md5);
      util::SpanReader body(std::span<const char>(part.data(), length));
      auto answer = sendPlan(context, params, static_cast<int64_t>(length), &body, nullptr);
      if (!answer) {
        return std::unexpected(answer.error());
      }
      std::string etag(util::trimQuotes(answer->headers.get("ETag")));
      // Without an ETag in the answer, the part's own MD5 in hex is used. Quotes are trimmed here
      // and written back in the completion document, so they are not doubled.
      etags.push_back(etag.empty() ? util::getHashSumHex(*md5) : etag);
      sent += static_cast<int64_t>(length);
      draw(false, context.knownSize);
      // Stops as soon as the known size is reached, without asking the input for another, empty
      // part.
      if (context.knownSize > 0 && sent >= context.knownSize) {
        break;
      }
      auto next = fill();
      if (!next) {
        return std::unexpected(next.error());
      }
      length = *next;
    }
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CompleteMultipartUpload>";
    for (size_t i = 0; i < etags.size(); ++i) {
      xml += util::formatText("\n<Part><PartNumber>%d</PartNumber><ETag>\"%s\"</ETag></Part>",
                              static_cast<int64_t>(i + 1), etags[i]);
    }
    xml += "\n</CompleteMultipartUpload>";
    // Uses `sent` as the total, because the length of a piped input is known only now.
    draw(true, sent);
    util::ParamsMap params = paramsFor("CompleteMultipartUpload");
    params["upload-id"] = uploadId;
    util::SpanReader body(xml);
    std::ostringstream completed;
    auto answer = sendPlan(context, params, static_cast<int64_t>(xml.size()), &body, &completed);
    if (!answer) {
      return std::unexpected(answer.error());
    }
    // S3 can answer a completion with status 200 and still put an error in the body, so the status
    // alone does not prove that the object exists.
    return checkNotErrorDocument(completed.str());
  }

  // Best effort: the failure that led here is what the user sees.
  void abort() {
    util::ParamsMap params = paramsFor("AbortMultipartUpload");
    params["upload-id"] = uploadId;
    (void)sendPlan(context, params, 0, nullptr, nullptr);
  }
};

Status runUpload(const ClientRequestContext& context) {
  if (context.input == nullptr) {
    return fail("There is no input to upload: pipe data into standard input");
  }
  Upload upload{context, optionText(context.params, "path"), "", 0};
  return upload.run();
}

// Follows the pages and prints once at the end. For ListObjects commands a prefix is first tried
// as a folder: "photos" is asked for as "photos/". If that page is empty, the listing is repeated
// once with "photos" and reduced to the entry of exactly that name. A failure on any page prints
// nothing.
Status runList(const ClientRequestContext& context) {
  const std::string cmd = optionText(context.params, "cmd");
  const bool isListObjects = cmd.starts_with("ListObjects");
  std::vector<ClientListEntry> entries;
  std::string marker;
  std::string token;
  std::string firstPrefix;
  bool removeSlash = false;
  std::string previousMarker;
  std::string previousToken;
  const std::string prefixOption = optionText(context.params, "prefix");
  for (int pass = 0;; ++pass) {
    util::ParamsMap params = context.params;
    params.erase("prefix");
    if (!marker.empty()) {
      params["marker"] = marker;
    }
    if (!token.empty()) {
      params["continuation-token"] = token;
    }
    // Later passes start from firstPrefix, the form with the slash added, and not from the option.
    // It is set on pass 0 and then left alone, so removeSlash has to strip the slashes again on
    // each later pass.
    std::string prefix = pass == 0 ? prefixOption : firstPrefix;
    if (isListObjects && !prefix.empty()) {
      if (pass == 0 && !prefix.ends_with('/')) {
        prefix += '/';
      }
      if (removeSlash) {
        while (!prefix.empty() && prefix.back() == '/') {
          prefix.pop_back();
        }
      }
    }
    if (!prefix.empty()) {
      params["prefix"] = prefix;
    }
    if (pass == 0) {
      firstPrefix = prefix;
    }
    std::ostringstream body;
    auto answer = sendPlan(context, params, 0, nullptr, &body);
    if (!answer) {
      return std::unexpected(answer.error());
    }
    auto page = parseListPage(body.str());
    if (!page) {
      return std::unexpected(page.error());
    }
    // Taken before the filter below, since paging depends on what the store sent and not on what
    // is kept.
    const bool empty = page->entries.empty();
    if (removeSlash) {
      // The path named an object, not a folder: show just that object.
      const std::string wanted = firstPrefix.substr(0, firstPrefix.find_last_not_of('/') + 1);
      std::erase_if(page->entries,
                    [&](const ClientListEntry& entry) { return entry.name != wanted; });
    }
    entries.insert(entries.end(), page->entries.begin(), page->entries.end());
    marker = page->marker;
    token = page->continuationToken;
    if (!empty && marker.empty() && token.empty()) {
      // A truncated page may name no point to go on from; the last entry's name then serves as the
      // marker.
      marker = entries.empty() ? std::string() : entries.back().name;
    }
    // A server that repeats its paging values would keep the listing going for ever.
    const bool advanced = marker != previousMarker || token != previousToken;
    previousMarker = marker;
    previousToken = token;
    // Each condition guards the loop: a page that is not truncated is the last one, an empty page
    // gives nothing to go on from, and unchanged paging values would fetch the same page again.
    if (page->truncated && !empty && advanced) {
      continue;
    }
    if (isListObjects && empty && !removeSlash && firstPrefix.ends_with('/')) {
      // Setting the flag allows one retry, as the test above requires it to be unset. The paging
      // values are cleared because they belong to the listing with the slash.
      removeSlash = true;
      marker.clear();
      token.clear();
      continue;
    }
    break;
  }
  // Printed after the last page because the width of the size column depends on every entry.
  context.output << formatListing(entries, firstPrefix, std::time(nullptr));
  context.output.flush();
  return {};
}

// Local time of an RFC 3339 text, or nothing.
std::optional<std::tm> parseRfc3339Local(std::string_view text) {
  std::tm parts{};
  int consumed = 0;
  const std::string copy(text);
  // %n stores the number of characters read and is not counted in the result, hence 6. Requiring
  // 19 rejects shortened fields such as a one-digit month, and makes the substr(19) below valid.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(19);
  // A fraction of a second is skipped, as the listing shows minutes at most; a dot with no digit
  // after it is refused.
  if (rest.starts_with('.')) {
    size_t digits = 1;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      ++digits;
    }
    if (digits == 1) {
      return std::nullopt;
    }
    rest.remove_prefix(digits);
  }
  int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    const auto hours = util::parseDecimal(rest.substr(1, 2));
    const auto minutes = util::parseDecimal(rest.substr(4, 2));
    if (!hours || !minutes) {
      return std::nullopt;
    }
    // The offset is how far the written time is ahead of UTC, so it is subtracted below:
    // 12:30:00+02:00 gives 7200 seconds and becomes 10:30 UTC.
    offset = (*hours * 60 + *minutes) * 60 * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would apply the local zone here, and localtime_r would
  // then apply it again.
  const std::time_t utc = timegm(&parts) - offset;
  std::tm local{};
  if (localtime_r(&utc, &local) == nullptr) {
    return std::nullopt;
  }
  return local;
}

// Shows day and time for the current year and day and year for others, like " 1 May 12:30" and " 1
// May  2023". Both forms are 12 characters wide, so the column stays aligned. A text that cannot
// be parsed is shown as it came.
std::string formatTimestamp(std::string_view text, int currentYear) {
  if (text.empty()) {
    return {};
  }
  auto local = parseRfc3339Local(text);
  if (!local) {
    return std::string(text);
  }
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char out[32];
  if (local->tm_year + 1900 == currentYear) {
    std::snprintf(out, sizeof out, "%2d %s %02d:%02d", local->tm_mday, kMonths[local->tm_mon],
                  local->tm_hour, local->tm_min);
  } else {
    std::snprintf(out, sizeof out, "%2d %s  %04d", local->tm_mday, kMonths[local->tm_mon],
                  local->tm_year + 1900);
  }
  return out;
}

// Cuts the listed prefix by length, without comparing it, so the name has to come from a listing
// under that prefix: "photos/2024/" under "photos/" gives "2024". A name shorter than the prefix,
// as when the path named an object, gives its last part instead: "a/b.txt" under "a/b.txt/" gives
// "b.txt".
std::string shortName(std::string_view name, std::string_view firstPrefix) {
  if (name.size() >= firstPrefix.size()) {
    name.remove_prefix(firstPrefix.size());
    const size_t start = name.find_first_not_of('/');
    if (start == std::string_view::npos) {
      return {};
    }
    const size_t end = name.find_last_not_of('/');
    return std::string(name.substr(start, end - start + 1));
  }
  while (!name.empty() && name.back() == '/') {
    name.remove_suffix(1);
  }
  if (name.empty()) {
    return "/";
  }
  const size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace

Result<ClientAnswer> sendClientRequest(s3::Larder& larder, s3::HttpClient* httpClient,
                                       SignedRequest& signedRequest, std::ostream* out,
                                       bool printHeaders, const AnswerHeadCallback& onHead) {
  if (httpClient == nullptr) {
    return sendInProcess(larder, signedRequest, out, printHeaders, onHead);
  }
  return sendRemote(larder, *httpClient, signedRequest, out, printHeaders, onHead);
}

// Gives the first non-empty text of the element, at any depth, or an empty string. The scan's
// status is ignored, so a malformed document yields what was found before the fault; text that
// cannot be decoded is returned raw.
std::string xmlElementText(std::string_view xml, std::string_view element) {
  std::string found;
  util::XmlIterator iterator;
  iterator.matchingTags = {std::string(element)};
  (void)iterator.Iterate(xml, [&](std::string_view, std::string_view name, std::string_view text) {
    if (name == element && found.empty()) {
      found = util::decodeXmlText(text).value_or(std::string(text));
    }
    return Status{};
  });
  return found;
}

// Searches for the literal tag, so an ordinary result document passes without being parsed.
Status checkNotErrorDocument(std::string_view xml) {
  if (xml.find("<Error>") == std::string_view::npos) {
    return {};
  }
  return fail(util::formatText("Error 200 %s: %s: %s", xmlElementText(xml, "Code"),
                               xmlElementText(xml, "Resource"), xmlElementText(xml, "Message")));
}

Status readErrorFromXmlBuffer(int status, std::string_view body) {
  if (status < 300) {
    return {};
  }
  const std::string reason(s3::httpStatusText(status));
  // With no body, as after a HEAD request, the status line is all there is to report.
  if (body.empty()) {
    return fail(util::formatText("Error %d %s", status, reason));
  }
  std::string code;
  std::string resource;
  std::string message;
  util::XmlIterator iterator;
  iterator.matchingTags = {"Code", "Resource", "Message"};
  (void)iterator.Iterate(body, [&](std::string_view, std::string_view name, std::string_view text) {
    std::string decoded = util::decodeXmlText(text).value_or(std::string(text));
    if (name == "Code") {
      code = std::move(decoded);
    } else if (name == "Resource") {
      resource = std::move(decoded);
    } else if (name == "Message") {
      message = std::move(decoded);
    }
    return Status{};
  });
  // A body that holds no Code, such as a proxy's HTML page, still gives a usable message from the
  // status text.
  if (code.empty()) {
    code = reason;
  }
  return fail(util::formatText("Error %d %s: %s: %s", status, code, resource, message));
}

// Collects fields into `current` and stores it when the enclosing Bucket, CommonPrefixes or
// Contents is reported, which relies on the iterator giving an element after its children. An
// entry that got no name is dropped, and `current` is reset either way so that no size or time
// carries over to the next.
Result<ListPage> parseListPage(std::string_view xml) {
  ListPage page;
  ClientListEntry current;
  bool named = false;
  util::XmlIterator iterator;
  iterator.matchingTags = {"Bucket",
                           "Name",
                           "CreationDate",
                           "CommonPrefixes",
                           "Prefix",
                           "Contents",
                           "Key",
                           "Size",
                           "LastModified",
                           "NextMarker",
                           "NextContinuationToken",
                           "IsTruncated"};
  Status scanned = iterator.Iterate(
      xml, [&](std::string_view parent, std::string_view name, std::string_view raw) {
        const std::string text = util::decodeXmlText(raw).value_or(std::string(raw));
        // A size that is not a number counts as 0 and does not fail the page.
        if (name == "Size") {
          current.size = util::parseDecimal(text).value_or(0);
        } else if (name == "LastModified" || name == "CreationDate") {
          current.timestamp = text;
        } else if (name == "Key" && !text.empty()) {
          current.name = text;
          // The kind is 0 for a bucket, 1 for a common prefix and 2 for an object; formatListing
          // uses it as an index into its labels.
          current.kind = 2;
          named = true;
        } else if (name == "Prefix" && parent == "CommonPrefixes" && !text.empty()) {
          current.name = text;
          current.kind = 1;
          named = true;
        } else if (name == "Name" && !text.empty()) {
          current.name = text;
          current.kind = 0;
          named = true;
        } else if (name == "Bucket" || name == "CommonPrefixes" || name == "Contents") {
          if (named) {
            page.entries.push_back(current);
          }
          current = ClientListEntry{};
          named = false;
        } else if (name == "NextMarker") {
          page.marker = text;
        } else if (name == "NextContinuationToken") {
          page.continuationToken = text;
        } else if (name == "IsTruncated") {
          page.truncated = util::toLower(util::trimSpace(text)) == "true";
        }
        return Status{};
      });
  if (!scanned) {
    return std::unexpected(scanned.error());
  }
  return page;
}

// Works in two passes, since the widest size must be known before the first line is written. The
// labels are all six characters long, so padding the size is enough to align it: with sizes 5 and
// 1200 the widest is 4, and "5" gets 4 - 1 + 2 = 5 blanks before it.
std::string formatListing(const std::vector<ClientListEntry>& entries, std::string_view firstPrefix,
                          std::time_t now) {
  std::tm today{};
  localtime_r(&now, &today);
  const int currentYear = today.tm_year + 1900;
  size_t widest = 0;
  for (const ClientListEntry& entry : entries) {
    widest = std::max(widest, std::to_string(entry.kind == 2 ? entry.size : 0).size());
  }
  static constexpr const char* kKinds[] = {"BUCKET", "PREFIX", "OBJECT"};
  std::string out;
  for (const ClientListEntry& entry : entries) {
    // Must be the same expression as in the first pass; a longer text here would make the unsigned
    // subtraction below wrap round.
    const std::string size = std::to_string(entry.kind == 2 ? entry.size : 0);
    const std::string time =
        entry.kind == 1 ? std::string() : formatTimestamp(entry.timestamp, currentYear);
    out += kKinds[std::clamp(entry.kind, 0, 2)];
    out.append(widest - size.size() + 2, ' ');
    out += size;
    // Right-aligns the time in 14 columns. A raw timestamp that is longer still gets one blank, so
    // it does not run into the size.
    out.append(time.size() < 14 ? 14 - time.size() : 1, ' ');
    out += time;
    out += "  ";
    out += shortName(entry.name, firstPrefix);
    if (entry.kind != 2) {
      out += '/';
    }
    out += '\n';
  }
  return out;
}

// Any command other than these three is sent as a single request, with its options passed on as
// they are.
Status performClientRequests(const ClientRequestContext& context) {
  if (context.command == "list") {
    return runList(context);
  }
  if (context.command == "upload" || context.command == "pipe") {
    return runUpload(context);
  }
  return runSingle(context);
}

}  // namespace hollin::client
