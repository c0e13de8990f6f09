// HTTP/2 streams as the handler and the client see them, through nghttp (prior knowledge on a
// plain port): the request fields an HTTP/2 head becomes, and answers HTTP/2 must frame
// differently from HTTP/1.1.
#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/server.h"

namespace hollin::http {
namespace {

using namespace std::chrono_literals;

class RunningServer {
 public:
  explicit RunningServer(RequestHandler handler) {
    auto listening = Server::listen("127.0.0.1", 0);
    if (!listening) {
      ADD_FAILURE() << listening.error().message;
      return;
    }
    server_ = std::move(*listening);
    const std::string bound = server_->boundAddress();
    port_ = static_cast<uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));
    ServerOptions options;
    options.threads = 2;
    options.ioTimeout = 5s;
    thread_ = std::thread(
        [this, handler = std::move(handler), options] { (void)server_->run(handler, options); });
  }
  ~RunningServer() {
    if (server_) {
      server_->stop();
      thread_.join();
    }
  }
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

// nghttp's verbose trace of one request (frames sent and received).
std::string nghttpTrace(uint16_t port, const std::string& path, const std::string& extra = "") {
  const std::string command =
      "nghttp -v -t 10 " + extra + " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    return out;
  }
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) {
    out.append(buf.data(), n);
  }
  pclose(pipe);
  return out;
}

// Whether any received HEADERS or DATA frame carried END_STREAM.
bool receivedEndStream(const std::string& trace) {
  size_t at = 0;
  while ((at = trace.find("recv ", at)) != std::string::npos) {
    const size_t lineEnd = trace.find('\n', at);
    const std::string line = trace.substr(at, lineEnd - at);
    at = lineEnd;
    if (line.starts_with("recv DATA frame") || line.starts_with("recv HEADERS frame")) {
      const size_t flags = line.find("flags=0x");
      if (flags != std::string::npos &&
          (std::stoi(line.substr(flags + 8, 2), nullptr, 16) & 0x1) != 0) {
        return true;
      }
    }
  }
  return false;
}

bool haveNghttp() { return std::system("command -v nghttp >/dev/null 2>&1") == 0; }

void answer(s3::ResponseWriter& w, s3::Request& r) {
  if (r.path == "/short") {
    w.headers().set("Content-Length", "100");
    w.writeHeader(200);
    (void)w.write(std::string_view("only ten.."));
  } else if (r.path == "/framing") {
    for (const char* name :
         {"Connection", "Keep-Alive", "Transfer-Encoding", "Upgrade", "TE", "Proxy-Connection"}) {
      w.headers().set(name, "forbidden-on-h2");
    }
    w.headers().set("X-Kept", "yes");
    (void)w.write(std::string_view("framed"));
  } else if (r.path == "/panic") {
    w.writeHeader(200);
    (void)w.write(std::string_view("partial"));
    throw std::runtime_error("handler failed");
  } else {
    const std::string text = "host=" + r.host + " Host=" + std::string(r.headers.get("Host")) +
                             " protocol=" + r.protocol +
                             " length=" + std::to_string(r.contentLength) +
                             " query=" + r.query.first("q") + " path=" + r.path;
    (void)w.write(text);
  }
}

TEST(Http2Session, RequestFieldsComeFromTheHttp2Head) {
  if (!haveNghttp()) {
    GTEST_SKIP() << "needs nghttp (nghttp2-client)";
  }
  RunningServer server(answer);
  const std::string trace = nghttpTrace(server.port(), "/a%20b?q=1");
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_NE(trace.find("host=" + authority + " Host=" + authority +
                       " protocol=HTTP/2.0 length=0 query=1 path=/a b"),
            std::string::npos)
      << trace;
}

TEST(Http2Session, ShortBodyEndsWithResetNotEndStream) {
  if (!haveNghttp()) {
    GTEST_SKIP() << "needs nghttp (nghttp2-client)";
  }
  RunningServer server(answer);
  for (const char* path : {"/short", "/panic"}) {
    SCOPED_TRACE(path);
    const std::string trace = nghttpTrace(server.port(), path);
    EXPECT_NE(trace.find("recv RST_STREAM frame"), std::string::npos) << trace;
    EXPECT_FALSE(receivedEndStream(trace)) << trace;
  }
  // The connection's other streams are unharmed: both on one connection.
  const std::string both = nghttpTrace(server.port(), "/short",
                                       "http://127.0.0.1:" + std::to_string(server.port()) + "/ok");
  EXPECT_NE(both.find(":status: 200"), std::string::npos);
  EXPECT_NE(both.find("path=/ok"), std::string::npos) << both;
}

TEST(Http2Session, ConnectionSpecificHeadersAreNeverSent) {
  if (!haveNghttp()) {
    GTEST_SKIP() << "needs nghttp (nghttp2-client)";
  }
  RunningServer server(answer);
  const std::string trace = nghttpTrace(server.port(), "/framing");
  EXPECT_NE(trace.find("x-kept: yes"), std::string::npos) << trace;
  EXPECT_NE(trace.find("framed"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("forbidden-on-h2"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("PROTOCOL_ERROR"), std::string::npos) << trace;
}

}  // namespace
}  // namespace hollin::http
