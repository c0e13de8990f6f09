// HTTP/2 streams as the handler and the client see them, through nghttp (prior knowledge on a
// plain port): the request fields an HTTP/2 head becomes, and answers HTTP/2 must frame
// differently from HTTP/1.1.
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/server.h"
#include "support/running_server.h"

namespace hollin::http {
namespace {

using namespace std::chrono_literals;
using hollin::testing::RunningServer;

// The options of the servers below: a head limit long enough for nghttp to send its head.
ServerOptions http2TestOptions(std::chrono::milliseconds headTimeout = 30s) {
  ServerOptions options;
  options.threads = 2;
  options.ioTimeout = 5s;
  options.headTimeout = headTimeout;
  return options;
}

// nghttp's verbose trace of one request (frames sent and received).
std::string nghttpTrace(uint16_t port, const std::string& path, const std::string& extra = "") {
  // Both output streams are merged, so an error of nghttp shows up in the trace a failing test
  // prints. Text in extra lands before the main URL and may be an option or a second URL.
  const std::string command =
      "nghttp -v -t 10 " + extra + " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // An empty trace is enough to report the failure, as the callers look for text that must be
  // present.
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
    // On a last line without a newline this becomes npos, and the next find from there fails and
    // ends the loop.
    at = lineEnd;
    // The frame type has to be checked before the flag, because bit 0x1 means ACK on a SETTINGS
    // frame.
    if (line.starts_with("recv DATA frame") || line.starts_with("recv HEADERS frame")) {
      const size_t flags = line.find("flags=0x");
      // The two digits after "flags=0x" are read as hexadecimal: 05 has bit 0x1 set and counts, 04
      // (END_HEADERS alone) does not.
      if (flags != std::string::npos &&
          (std::stoi(line.substr(flags + 8, 2), nullptr, 16) & 0x1) != 0) {
        return true;
      }
    }
  }
  return false;
}

bool haveNghttp() { return std::system("command -v nghttp >/dev/null 2>&1") == 0; }

// One handler serves the nghttp tests and the raw-frame tests, picking its behaviour by path. A
// path without a branch of its own gets an echo of the request fields and the number of body
// bytes.
void answer(s3::ResponseWriter& w, s3::Request& r) {
  if (r.path == "/short") {
    // The head promises 100 bytes and the body brings 10, so the stream cannot end as a complete
    // answer.
    w.headers().set("Content-Length", "100");
    w.writeHeader(200);
    (void)w.write(std::string_view("only ten.."));
  } else if (r.path == "/framing") {
    // HTTP/2 forbids connection-specific fields. They share one value, so the test can search the
    // trace for that single text.
    for (const char* name :
         {"Connection", "Keep-Alive", "Transfer-Encoding", "Upgrade", "TE", "Proxy-Connection"}) {
      w.headers().set(name, "forbidden-on-h2");
    }
    w.headers().set("X-Kept", "yes");
    // Names go lower-case; a value cannot add a field; a name that is no token is dropped.
    w.headers().set("X-Mixed-Case-Name-Longer-Than-Sso", "  lowered  ");
    w.headers().set("X-Split", "a\r\nx-injected: 1");
    w.headers().set("Bad Name", "dropped");
    (void)w.write(std::string_view("framed"));
  } else if (r.path == "/panic") {
    // Once the status and part of the body are written, the exception cannot become an error
    // status; a reset is what is left to tell the client.
    w.writeHeader(200);
    (void)w.write(std::string_view("partial"));
    throw std::runtime_error("handler failed");
  } else {
    size_t bodyBytes = 0;
    char buf[512];
    for (;;) {
      // A failed read and the end of the body both stop the count, so the echo then reports the
      // bytes received up to that point.
      auto got = r.body->read(buf);
      if (!got || *got == 0) {
        break;
      }
      bodyBytes += *got;
    }
    const std::string text =
        "host=" + r.host + " Host=" + std::string(r.headers.get("Host")) +
        " protocol=" + r.protocol + " length=" + std::to_string(r.contentLength) +
        " query=" + r.query.first("q") + " path=" + r.path + " body=" + std::to_string(bodyBytes);
    (void)w.write(text);
  }
}

TEST(Http2Session, SettingsAndRequestFieldsFromTheHttp2Head) {
  if (!haveNghttp()) {
    GTEST_SKIP() << "needs nghttp (nghttp2-client)";
  }
  RunningServer server(answer, http2TestOptions());
  const std::string trace = nghttpTrace(server.port(), "/a%20b?q=1");
  for (const char* setting :
       {"[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100]",
        "[SETTINGS_MAX_HEADER_LIST_SIZE(0x06):65536]", "[SETTINGS_HEADER_TABLE_SIZE(0x01):4096]"}) {
    EXPECT_NE(trace.find(setting), std::string::npos) << setting;
  }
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
  RunningServer server(answer, http2TestOptions());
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
  RunningServer server(answer, http2TestOptions());
  const std::string trace = nghttpTrace(server.port(), "/framing");
  EXPECT_NE(trace.find("x-kept: yes"), std::string::npos) << trace;
  EXPECT_NE(trace.find("x-mixed-case-name-longer-than-sso: lowered\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("x-split: a  x-injected: 1"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("dropped"), std::string::npos) << trace;
  EXPECT_NE(trace.find("framed"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("forbidden-on-h2"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("PROTOCOL_ERROR"), std::string::npos) << trace;
}

// Seconds until the server closes a prior-knowledge connection that sent `opening` and then
// nothing more; negative when it stays open past 5 seconds.
double secondsUntilClosed(uint16_t port, const std::string& opening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // After the fixed client preface comes an empty SETTINGS frame: length 0, type 4, no flags,
  // stream 0. The explicit count of 9 is needed because a plain C string would end at the first
  // zero byte.
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                              std::string("\0\0\0\4\0\0\0\0\0", 9) + opening;
  const auto start = std::chrono::steady_clock::now();
  (void)::send(fd, preface.data(), preface.size(), MSG_NOSIGNAL);
  char buf[4096];
  double seconds = -1;
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A reset counts as a close like EOF does; data the server sends before that is read and
    // dropped.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      break;
    }
    if (n < 0) {
      break;  // still open when the receive time-out passed
    }
  }
  ::close(fd);
  return seconds;
}

// What the server sends on a prior-knowledge connection that sent `frames` in one write,
// until `until` shows up or 5 seconds pass.
std::string exchangeRaw(uint16_t port, const std::string& frames, std::string_view until) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string all = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                            std::string("\0\0\0\4\0\0\0\0\0", 9) + frames;
    (void)::send(fd, all.data(), all.size(), MSG_NOSIGNAL);
    char buf[4096];
    // The search runs over all bytes received so far, so a marker split between two reads is still
    // found.
    while (received.find(until) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        break;
      }
      received.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return received;
}

// Builds one HTTP/2 frame: a 24-bit payload length, type, flags and a 32-bit stream number, high
// byte first, then the payload. A payload of 17 bytes starts the frame with 00 00 11 in
// hexadecimal.
std::string frame(uint8_t type, uint8_t flags, uint32_t streamId, const std::string& payload) {
  std::string out;
  for (int shift : {16, 8, 0}) {
    out += static_cast<char>((payload.size() >> shift) & 0xff);
  }
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) {
    out += static_cast<char>((streamId >> shift) & 0xff);
  }
  return out + payload;
}

TEST(Http2Session, BodyWithoutLengthThatArrivesWithItsHeadKeepsItsLength) {
  RunningServer server(answer, http2TestOptions());
  // POST, scheme http, ":path /up" and ":authority h" by static-table name, no
  // content-length; then the whole body in one DATA frame that ends the stream, all in the
  // same segment, so the stream is complete before its handler starts.
  const std::string block = std::string("\x83\x86\x04\x03/up\x01\x01h", 10);
  const std::string body = "seventeen bytes!!";
  const std::string frames = frame(1, 0x4, 1, block) + frame(0, 0x1, 1, body);
  const std::string received = exchangeRaw(server.port(), frames, "body=");
  EXPECT_NE(received.find("length=17 query= path=/up body=17"), std::string::npos) << received;
}

TEST(Http2Session, SlowHeadsAreCutOffByTheHeadTimeout) {
  RunningServer server(answer, http2TestOptions(300ms));
  // HEADERS of stream 1 without END_HEADERS, and never the CONTINUATION.
  const std::string openHead = std::string("\0\0\1\1\0\0\0\0\1", 9) + "\x82";
  for (const std::string& opening : {std::string(), openHead}) {
    SCOPED_TRACE(opening.size());
    const double seconds = secondsUntilClosed(server.port(), opening);
    EXPECT_GE(seconds, 0.25);
    EXPECT_LT(seconds, 3);
  }
}

}  // namespace
}  // namespace hollin::http
