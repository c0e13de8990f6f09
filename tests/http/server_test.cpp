/*
 * Drives a real server over loopback sockets with hand-written HTTP/1.1 text and checks the bytes
 * that come back. Each test starts a RunningServer with a small handler, connects one or more
 * Client sockets to its port, and compares answers or waits for the connection to close. The first
 * group covers framing: keep-alive, pipelining, chunked bodies, file ranges and refusals. The
 * ServerProtection group covers time limits, many connections, vanishing clients and failing
 * handlers. Handlers run on the server's threads, so counters shared with a test are atomic and
 * declared before the server, which makes them outlive it.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_text.h"
#include "support/running_server.h"
#include "support/temp_dir.h"
#include "util/strings.h"

namespace hollin::http {
namespace {

using namespace std::chrono_literals;
using hollin::testing::RunningServer;

// A blocking loopback client socket whose reads give up after a few seconds, so no test can
// hang on a server that fails to answer.
class Client {
 public:
  // A failed connect does not throw; it is only recorded, and a test asks connected() when it
  // matters.
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // A moved-from client holds -1 and closes nothing.
  ~Client() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // The descriptor has one owner; a copy would close it twice.
  Client(const Client&) = delete;
  // Moving lets clients live in a vector. The source is left with -1 so its destructor does not
  // close the connection just handed over.
  Client(Client&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}

  bool connected() const { return connected_; }
  // True only when the whole text was taken. The socket blocks, so a large text waits until the
  // server has drained enough of it; MSG_NOSIGNAL turns a closed peer into a false result instead
  // of a SIGPIPE that would end the test program.
  bool send(std::string_view text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Reads until the text holds one complete answer with a Content-Length body, EOF or time-out.
  std::string readAnswer() {
    // Starts empty on each call and returns all that arrived, so with pipelined requests one call
    // may bring several answers, or the start of the next. Tests that pipeline therefore join the
    // results of several calls. After EOF or a time-out the text may be partial or empty.
    std::string got;
    char buf[65536];
    for (int i = 0; i < 10000; ++i) {
      if (answerComplete(got)) {
        break;
      }
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // Reads until EOF or time-out; true at EOF (or reset).
  bool readsEof() {
    char buf[4096];
    for (int i = 0; i < 1000; ++i) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) {
        return true;
      }
      if (n < 0) {
        // A reset also means that the server closed the connection: TCP sends one when a socket is
        // closed with unread input. A time-out has another errno and gives false.
        return errno == ECONNRESET;
      }
    }
    return false;
  }

 private:
  // Judges by the first head in the text only; later answers are not measured.
  static bool answerComplete(const std::string& text) {
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) {
      return false;
    }
    // Field names may come in any case, so the head is lower-cased before the search.
    const std::string head = util::toLower(text.substr(0, end));
    const size_t at = head.find("content-length: ");
    if (at == std::string::npos) {
      // With neither a length nor chunked coding the answer is complete at its blank line, which
      // is how an interim 100 answer is recognised. A chunked one is complete when the text ends
      // in the zero-size chunk.
      return head.find("transfer-encoding: chunked") == std::string::npos ||
             text.ends_with("0\r\n\r\n");
    }
    // 16 is the length of "content-length: ". A head whose blank line starts at byte 80 and
    // declares 5 needs 80 + 4 + 5 = 89 bytes. An answer to HEAD declares a length but has no body,
    // so this waits for bytes of the next answer.
    const auto length = std::stoull(head.substr(at + 16));
    return text.size() >= end + 4 + length;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// The head limit is short so that the cut-off test ends quickly, while the I/O limit is long
// enough to stay out of the way. Tests of one particular limit raise the others, so that only the
// one under test can close the connection.
ServerOptions testOptions() {
  ServerOptions options;
  options.threads = 2;
  options.headTimeout = 300ms;
  options.ioTimeout = 5s;
  return options;
}

// Answers "path=<path> body=<body bytes read>" and counts failed body reads.
struct EchoHandler {
  // Points at the test's counter, which must outlive the server.
  std::atomic<int>* bodyFailures;
  void operator()(s3::ResponseWriter& w, s3::Request& r) const {
    std::string body;
    char buf[1000];
    for (int i = 0; i < 100000; ++i) {
      auto got = r.body->read(buf);
      // A failed read is counted and ends the loop, but the handler still answers with what it
      // has; zero bytes means the body ended properly.
      if (!got) {
        ++*bodyFailures;
        break;
      }
      if (*got == 0) {
        break;
      }
      body.append(buf, *got);
    }
    const std::string text = "path=" + r.path + " body=" + body;
    w.headers().set("Content-Length", std::to_string(text.size()));
    w.writeHeader(200);
    (void)w.write(text);
  }
};

TEST(Server, KeepAliveCarriesSeveralRequestsAndBodies) {
  std::atomic<int> failures{0};
  RunningServer server(EchoHandler{&failures}, testOptions());
  Client client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /a%20b HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The handler sees the path decoded: "%20" arrives as a space.
  EXPECT_TRUE(client.readAnswer().ends_with("path=/a b body="));
  ASSERT_TRUE(client.send("PUT /k HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_TRUE(client.readAnswer().ends_with("path=/k body=hello"));
  ASSERT_TRUE(client.send(
      "PUT /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  // The handler gets only the data, "abc", without chunk sizes, and must also see the end of the
  // body.
  EXPECT_TRUE(client.readAnswer().ends_with("path=/c body=abc"));
  EXPECT_EQ(failures.load(), 0);
}

// A body of declared length is read past the parser: what arrived with the head, then the
// socket; the request pipelined right behind it must be left intact.
TEST(Server, RequestPipelinedBehindABodyIsServed) {
  std::atomic<int> failures{0};
  RunningServer server(EchoHandler{&failures}, testOptions());
  Client client(server.port());
  // 307,200 bytes, so the body spans many reads. The different last byte shows whether the tail
  // arrived, and arrived in its place.
  std::string large(300 * 1024, 'z');
  large.back() = '!';
  ASSERT_TRUE(client.send(
      "PUT /k HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "PUT /big HTTP/1.1\r\nHost: x\r\nContent-Length: " +
      std::to_string(large.size()) + "\r\n\r\n" + large + "GET /n HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string answers;
  // One call may return more than one answer, so this reads at most three times and stops once the
  // last answer is there.
  for (int i = 0; i < 3 && !answers.ends_with("path=/n body="); ++i) {
    answers += client.readAnswer();
  }
  // Requiring the next status line right behind "hello" checks both edges: a body that took in
  // bytes of the next request, or an answer with stray bytes after it, would not match.
  const size_t first = answers.find("\r\n\r\npath=/k body=helloHTTP/1.1 200");
  const size_t second = answers.find("\r\n\r\npath=/big body=" + large + "HTTP/1.1 200");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_TRUE(answers.ends_with("\r\n\r\npath=/n body="));
  EXPECT_EQ(failures.load(), 0);
}

// Methods arrive as S3 names them, whatever case the client wrote: a lower-case "get" is
// served as GET, and a "head" is answered without its body, as a HEAD is.
TEST(Server, MethodsArriveUpperCased) {
  RunningServer server(
      [](s3::ResponseWriter& w, s3::Request& r) {
        // The method itself is the body, so the declared length tells which method the handler
        // saw, even when the body is not sent.
        w.headers().set("Content-Length", std::to_string(r.method.size()));
        w.writeHeader(200);
        (void)w.write(std::string_view(r.method));
      },
      testOptions());
  Client client(server.port());
  ASSERT_TRUE(client.send("get /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(client.readAnswer().ends_with("\r\n\r\nGET"));
  // The GET behind the head request marks where the first answer ends: without it, a missing body
  // could not be told from one that is late.
  ASSERT_TRUE(client.send("head /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string answers;
  for (int i = 0; i < 3 && !answers.ends_with("\r\n\r\nGET"); ++i) {
    answers += client.readAnswer();
  }
  const size_t headEnd = answers.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << answers;
  // 4 is the length of "HEAD", so the handler saw the upper-case name. The next status line must
  // then follow the blank line at once, which shows that those four bytes were held back.
  EXPECT_NE(util::toLower(answers.substr(0, headEnd)).find("content-length: 4"), std::string::npos)
      << answers;
  EXPECT_EQ(answers.substr(headEnd + 4, 8), "HTTP/1.1") << answers;
  EXPECT_TRUE(answers.ends_with("\r\n\r\nGET")) << answers;
}

TEST(Server, SendsContinueOnlyWhenTheBodyIsRead) {
  std::atomic<int> failures{0};
  RunningServer server(EchoHandler{&failures}, testOptions());
  Client client(server.port());
  ASSERT_TRUE(client.send(
      "PUT /k HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  // Only the head has been sent so far. The handler's first body read is what brings the interim
  // answer, and the client sends the body only after seeing it.
  const std::string interim = client.readAnswer();
  EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << interim;
  ASSERT_TRUE(client.send("xyz"));
  std::string answer = interim.substr(std::string_view("HTTP/1.1 100 Continue\r\n\r\n").size());
  if (answer.empty()) {
    answer = client.readAnswer();
  }
  EXPECT_TRUE(answer.ends_with("path=/k body=xyz")) << answer;
}

TEST(Server, UnreadBodyIsSkippedBeforeTheNextRequest) {
  // The handler never touches the body. If its ten digits were left on the connection, they would
  // be parsed as the start of the next request line.
  RunningServer server(
      [](s3::ResponseWriter& w, s3::Request& r) {
        w.headers().set("Content-Length", "2");
        (void)w.write(std::string_view(r.method == "PUT" ? "no" : "ok"));
      },
      testOptions());
  Client client(server.port());
  ASSERT_TRUE(
      client.send("PUT /k HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"
                  "GET /k HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Two reads for two answers. If the first call already brought both, the second adds nothing and
  // returns at EOF or time-out.
  std::string both = client.readAnswer();
  both += client.readAnswer();
  EXPECT_NE(both.find("\r\n\r\nno"), std::string::npos) << both;
  EXPECT_TRUE(both.ends_with("\r\n\r\nok")) << both;
}

// An answer given before the body was read (a refusal, a full disk) reaches a client that
// sends its whole body before reading: the closing connection reads the rest instead of
// resetting under it.
TEST(Server, EarlyAnswerReachesAClientStillSendingItsBody) {
  RunningServer server(
      [](s3::ResponseWriter& w, s3::Request&) {
        w.headers().set("Content-Length", "7");
        w.writeHeader(507);
        (void)w.write(std::string_view("refused"));
      },
      testOptions());
  Client client(server.port());
  // 12 MiB, sent completely before the client reads anything, while the handler answers 507
  // without reading a byte.
  const std::string body(12 << 20, 'b');
  ASSERT_TRUE(client.send(
      "PUT /k HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  // Succeeds only if the server goes on taking in the body after it has answered.
  EXPECT_TRUE(client.send(body));
  const std::string answer = client.readAnswer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 507")) << answer;
  EXPECT_TRUE(answer.ends_with("refused")) << answer;
}

// The head is written by the server alone: a value cannot add a field and a name that is no
// token never goes out.
TEST(Server, AnswerHeadKeepsEachFieldOnItsLine) {
  RunningServer server(
      [](s3::ResponseWriter& w, s3::Request&) {
        // The explicit length of 20 is needed because the text holds a NUL, where a plain C string
        // would end. CR, LF and NUL each become a space and the outer spaces are trimmed, which
        // gives "a  Injected: 1 b" on a single line.
        w.headers().set("X-Split", std::string("  a\r\nInjected: 1\0b  ", 20));
        w.headers().set("Bad Name", "dropped");
        w.headers().set("X-Kept", "yes");
        w.writeHeader(404);
      },
      testOptions());
  Client client(server.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string answer = client.readAnswer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nX-Split: a  Injected: 1 b\r\n"), std::string::npos) << answer;
  // The injected text may stay inside the value but must not start a line of its own.
  EXPECT_EQ(answer.find("\r\nInjected"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("dropped"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nX-Kept: yes\r\n"), std::string::npos) << answer;
}

TEST(Server, AnswerWithoutLengthIsChunkedAndEmptyAnswerHasLengthZero) {
  RunningServer server(
      [](s3::ResponseWriter& w, s3::Request& r) {
        // Two writes without a declared length become two chunks, of 3 and 2 bytes. For other
        // paths the handler does nothing at all, and the server must still send a complete 200
        // answer.
        if (r.path == "/chunked") {
          (void)w.write(std::string_view("abc"));
          (void)w.write(std::string_view("de"));
        }
      },
      testOptions());
  Client client(server.port());
  ASSERT_TRUE(client.send("GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string chunked = client.readAnswer();
  EXPECT_NE(chunked.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << chunked;
  EXPECT_TRUE(chunked.ends_with("\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")) << chunked;
  // Reuses the connection, so the end of the chunked answer must have left it ready for another
  // request.
  ASSERT_TRUE(client.send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string empty = client.readAnswer();
  EXPECT_TRUE(empty.starts_with("HTTP/1.1 200 OK\r\n")) << empty;
  EXPECT_NE(empty.find("Content-Length: 0\r\n"), std::string::npos) << empty;
}

// Small ranges leave with the head in one write, large ones by zero-copy; a file that ends
// before the range does fails the send and closes the connection after a short body.
TEST(Server, SendFileSendsTheFileRange) {
  const hollin::testing::TempDir dir;
  const std::filesystem::path file = dir.path("object");
  std::string content;
  // The repeating alphabet makes a wrong offset visible: byte 100 is 'w', since 100 % 26 is 22,
  // and a shift by one would start with another letter.
  for (int i = 0; i < 300000; ++i) {
    content.push_back(static_cast<char>('a' + i % 26));
  }
  hollin::testing::writeText(file, content);
  struct Row {
    int64_t offset;
    int64_t length;
    bool complete;
  };
  // The file has 300,000 bytes. The first two ranges lie inside it; 299,000 + 5,000 runs past the
  // end with 1,000 bytes left, and 200,000 + 150,000 with 100,000 left, so a small and a large
  // range are each tried both ways.
  for (const Row row : {Row{100, 200000, true}, Row{7, 5000, true}, Row{299000, 5000, false},
                        Row{200000, 150000, false}}) {
    SCOPED_TRACE(row.offset);
    // Stays empty if the handler never runs, which then equals neither true nor false and fails
    // the check below.
    std::optional<bool> sentAll;
    std::string answer;
    {
      // Destroying the server before sentAll is read matters: the client can have the whole answer
      // while the handler has not yet stored its result.
      RunningServer server(
          [&](s3::ResponseWriter& w, s3::Request&) {
            const int fd = ::open(file.c_str(), O_RDONLY);
            w.headers().set("Content-Length", std::to_string(row.length));
            auto sent = w.sendFile(fd, row.offset, row.length);
            ::close(fd);
            // An error and a short count both mean that the range was not fully sent.
            sentAll = sent.has_value() && *sent == row.length;
          },
          testOptions());
      Client client(server.port());
      ASSERT_TRUE(client.send("GET /o HTTP/1.1\r\nHost: x\r\n\r\n"));
      answer = client.readAnswer();
    }  // the handler has returned once the server is gone
    const size_t bodyAt = answer.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos) << answer;
    const std::string body = answer.substr(bodyAt + 4);
    EXPECT_EQ(sentAll, row.complete);
    if (row.complete) {
      EXPECT_EQ(body, content.substr(row.offset, row.length));
    } else {
      // How much of a cut range arrives is left open; it must be shorter than declared, and what
      // did arrive must be the right bytes.
      EXPECT_LT(body.size(), static_cast<size_t>(row.length));
      EXPECT_EQ(body, content.substr(row.offset, body.size()));
    }
  }
}

TEST(Server, OversizedHeadGets431) {
  RunningServer server([](s3::ResponseWriter&, s3::Request&) {}, testOptions());
  Client client(server.port());
  // A single value of 71,680 bytes takes the head past the server's limit, so the handler is not
  // what answers here.
  const std::string big(70 * 1024, 'a');
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n"));
  EXPECT_TRUE(client.readAnswer().starts_with("HTTP/1.1 431 "));
}

TEST(Server, MalformedRequestGets400) {
  RunningServer server([](s3::ResponseWriter&, s3::Request&) {}, testOptions());
  Client client(server.port());
  // "%zz" is not a valid percent escape, so the target cannot be decoded.
  ASSERT_TRUE(client.send("GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(client.readAnswer().starts_with("HTTP/1.1 400 "));
}

TEST(ServerProtection, SlowHeadSenderIsCutOffAfterTheHeadLimit) {
  RunningServer server([](s3::ResponseWriter&, s3::Request&) {}, testOptions());
  Client client(server.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  // The head never completes: the server closes after its 300 ms limit, before the client's
  // own 5 s read limit would end the wait without EOF.
  EXPECT_TRUE(client.readsEof());
}

TEST(ServerProtection, IdleKeptAliveConnectionIsClosedAfterTheIdleLimit) {
  ServerOptions options = testOptions();
  options.idleTimeout = 200ms;
  // Raised above the client's five-second read time-out, so that if the head limit were applied to
  // the idle connection instead of the 200 ms idle limit, readsEof would return false.
  options.headTimeout = 10s;
  std::atomic<int> failures{0};
  RunningServer server(EchoHandler{&failures}, options);
  Client client(server.port());
  ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(client.readAnswer().ends_with("path=/a body="));
  EXPECT_TRUE(client.readsEof());
}

TEST(ServerProtection, StalledBodyAndUnreadAnswerAreCutOffAfterTheIoLimit) {
  ServerOptions options = testOptions();
  // Keeps the head limit out of play; the 300 ms I/O limit alone should end both connections.
  options.headTimeout = 10s;
  options.ioTimeout = 300ms;
  std::atomic<int> failures{0};
  std::atomic<int> failedWrites{0};
  RunningServer server(
      [&](s3::ResponseWriter& w, s3::Request& r) {
        if (r.path == "/put") {
          EchoHandler{&failures}(w, r);
          return;
        }
        // Far more than the socket buffers hold, to a client that never reads.
        const std::string piece(1 << 20, 'x');
        // Offers up to 256 MiB, so the writes must block on the unread connection and then fail by
        // the time limit.
        for (int i = 0; i < 256; ++i) {
          if (!w.write(piece)) {
            ++failedWrites;
            return;
          }
        }
      },
      options);
  Client sender(server.port());
  // Declares 1000 bytes and sends 3, then stays silent, which leaves the handler waiting in its
  // body read.
  ASSERT_TRUE(sender.send("PUT /put HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc"));
  Client reader(server.port());
  ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The failures happen on the server's threads, so the test polls for up to three seconds (300
  // waits of 10 ms) and stops as soon as both have been counted.
  for (int i = 0; i < 300 && (failures.load() == 0 || failedWrites.load() == 0); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(failedWrites.load(), 1);
  // Bytes of an answer may still come first; readsEof discards them and waits for the close.
  EXPECT_TRUE(sender.readsEof());
}

TEST(ServerProtection, HandlerWorkBetweenReadsAndWritesHasNoTimeLimit) {
  // Both limits are 100 ms against 500 ms of work, so a timer left running from reading the head
  // would fire well before the answer is written.
  ServerOptions options = testOptions();
  options.headTimeout = 100ms;
  options.ioTimeout = 100ms;
  RunningServer server(
      [](s3::ResponseWriter& w, s3::Request& r) {
        // Long work off the connection's thread, as a copy or an assembly does: its loop runs
        // meanwhile, and no limit of the steps before may end the connection.
        r.blocking->run([] { std::this_thread::sleep_for(500ms); });
        w.headers().set("Content-Length", "4");
        (void)w.write(std::string_view("done"));
      },
      options);
  Client client(server.port());
  // The second request uses the same connection, which shows that the long pause did not leave it
  // closed or about to time out.
  for (const char* path : {"/first", "/second"}) {
    ASSERT_TRUE(client.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(client.readAnswer().ends_with("\r\n\r\ndone")) << path;
  }
}

TEST(ServerProtection, ThousandIdleConnectionsDoNotStopNewRequests) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Client and server share one process, so each connection costs two descriptors: 1000 idle ones
  // need 2000, and the rest leaves room for everything else. Only a hard limit that is too low
  // skips the test.
  if (limit.rlim_max < 2300) {
    GTEST_SKIP() << "needs 2300 descriptors";
  }
  // Raises the soft limit where needed and never lowers it.
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 2300);
  setrlimit(RLIMIT_NOFILE, &limit);
  ServerOptions options = testOptions();
  options.headTimeout = 60s;  // the idle ones must stay open while the new request comes
  std::atomic<int> failures{0};
  RunningServer server(EchoHandler{&failures}, options);
  std::vector<Client> idle;
  idle.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    idle.emplace_back(server.port());
    if (!idle.back().connected()) {
      FAIL() << "connection " << i << " failed";
    }
  }
  // With two server threads, the 1000 silent connections may not hold a thread each, or this
  // request would get no answer.
  Client client(server.port());
  ASSERT_TRUE(client.send("GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(client.readAnswer().ends_with("path=/fresh body="));
}

TEST(ServerProtection, ClientVanishingMidBodyLeavesTheServerServing) {
  std::atomic<int> failures{0};
  RunningServer server(EchoHandler{&failures}, testOptions());
  {
    // The inner scope closes the socket after 5,000 of the 1,000,000 declared bytes, while the
    // handler still expects the rest.
    Client quitter(server.port());
    ASSERT_TRUE(quitter.send("PUT /k HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
                             std::string(5000, 'z')));
  }
  Client client(server.port());
  ASSERT_TRUE(client.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(client.readAnswer().ends_with("path=/after body="));
  // The broken read is noticed on a server thread, perhaps after the second client has its answer,
  // so the count is awaited for up to two seconds. It must be exactly one: the later request has
  // no body to fail on.
  for (int i = 0; i < 200 && failures.load() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(failures.load(), 1);
}

TEST(ServerProtection, HandlerExceptionClosesOnlyThatConnection) {
  RunningServer server(
      [](s3::ResponseWriter& w, s3::Request& r) {
        if (r.path == "/throw") {
          throw std::runtime_error("boom");
        }
        w.headers().set("Content-Length", "2");
        (void)w.write(std::string_view("ok"));
      },
      testOptions());
  Client bad(server.port());
  ASSERT_TRUE(bad.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Whatever the server sends for the failed request is ignored; only the close that follows
  // counts, and it is still reported if this call already ran into it.
  bad.readAnswer();
  EXPECT_TRUE(bad.readsEof());
  Client good(server.port());
  ASSERT_TRUE(good.send("GET /fine HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(good.readAnswer().ends_with("\r\n\r\nok"));
}

TEST(Server, ListenFailsOnTakenPortAndHostName) {
  // Holds the port chosen by the system until the test ends, so the second listen meets a port
  // that is surely taken.
  auto first = Server::listen("127.0.0.1", 0);
  ASSERT_TRUE(first.has_value());
  const std::string bound = (*first)->boundAddress();
  const auto port = static_cast<uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));
  auto second = Server::listen("127.0.0.1", port);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().message.starts_with("listen tcp 127.0.0.1:"))
      << second.error().message;
  // A host name is refused even though the port is free; the address has to be numeric.
  EXPECT_FALSE(Server::listen("localhost", 0).has_value());
}

}  // namespace
}  // namespace hollin::http
