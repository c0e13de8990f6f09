// The HTTP request and response as S3 code sees them. The network layer (http/), the
// in-process client and the HTTP/2 adapter all produce these, so no S3 code ever touches a
// socket or a Beast type. A Request and a ResponseWriter belong to one serving task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/reader.h"

namespace hollin::s3 {

// Header dictionary: names compare without case; insertion order and duplicates are kept.
class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  void add(std::string_view name, std::string_view value);
  // Replaces every value of the name with this one (kept at the first one's place).
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // The first value, or empty when missing. Valid until the map changes.
  std::string_view get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool contains(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

// Decoded query: key to its values in order of appearance; keys in ascending byte order
// (signing relies on that order). Keys compare with their case.
class QueryMap : public std::map<std::string, std::vector<std::string>, std::less<>> {
 public:
  using map::map;
  // The key's first value, or empty when the key is missing or has no value. Valid until the
  // map changes.
  const std::string& first(std::string_view key) const;
};

// The request body as a stream.
using BodyReader = util::Reader;

// Runs work that may take long (a wait, an external program) away from the threads that
// serve connections; the request is suspended until the work is done.
class BlockingRunner {
 public:
  virtual ~BlockingRunner() = default;
  virtual void run(const std::function<void()>& work) = 0;
  // Starts work beside the request, which goes on at once; join() suspends the request until
  // that work has ended and rethrows what it threw. One started work at a time: a start
  // first joins the one before. Without threads of its own a runner does the work at once.
  virtual void start(std::function<void()> work) { work(); }
  virtual void join() {}
  // The same wait, holding the thread instead of suspending the request: for destructors and
  // unwinding, where the request must not switch away.
  virtual void joinHoldingThread() noexcept {}
};

// A reader of nothing, for requests without a body.
class EmptyBodyReader final : public BodyReader {
 public:
  Result<size_t> read(std::span<char>) override { return 0; }
};

struct Request {
  std::string method;    // upper-cased when the request is built ("GET")
  std::string target;    // request target as received: escaped path and query
  std::string path;      // decoded path ("/bucket/a b")
  std::string rawPath;   // escaped path as received ("/bucket/a%20b")
  std::string rawQuery;  // the query text after "?", still escaped
  QueryMap query;        // decoded query
  HeaderMap headers;
  std::string host;  // the Host header (":authority" on HTTP/2)
  // The bucket named by the host in virtual-hosted-style addressing; path, rawPath and target
  // then begin with "/" + it, though the client sent them without.
  std::string virtualBucket;
  std::string protocol = "HTTP/1.1";
  int64_t contentLength = -1;  // declared body length; -1 when unknown (chunked)
  std::string remoteAddress;   // "ip:port" of the peer, empty in-process
  bool isTls = false;
  BodyReader* body = nullptr;          // never null while the request is being served
  BlockingRunner* blocking = nullptr;  // null in-process: long work then runs inline
  // True once the client has closed or reset its connection, so long work can stop between
  // steps instead of finishing for nobody. Callable from any thread while the request is
  // served; empty in-process.
  std::function<bool()> clientGone;
  // Names the request in its answer's x-amz-request-id header and its log lines; set when
  // the router takes the request.
  std::string requestId;
  // The operation the router chose, for metrics: a text with static lifetime ("GetObject");
  // empty until routed.
  std::string_view operation;
};

// True once the request's client has closed or reset its connection (never in-process).
inline bool clientHasGone(const Request& request) {
  return request.clientGone && request.clientGone();
}

// Runs work through the request's BlockingRunner, or inline when it has none.
void runBlocking(const Request& request, const std::function<void()>& work);

// Where an answer goes: headers, then the status once, then the body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the status went out have no effect.
  virtual HeaderMap& headers() = 0;
  // Sends the status line and headers; only the first call counts.
  virtual void writeHeader(int status) = 0;
  // Sends body bytes (status 200 first when none was sent); returns how many were taken.
  virtual Result<size_t> write(std::span<const char> data) = 0;
  // Sends length bytes of the open file fd from offset. The network writer uses sendfile
  // where it can; this default reads through a buffer.
  virtual Result<int64_t> sendFile(int fd, int64_t offset, int64_t length);
};

}  // namespace hollin::s3
