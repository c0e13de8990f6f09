/*
 * Runs the HTTP client against a small local server and checks connection reuse, retries, timeouts
 * and error messages. A test gives ScriptedServer a function that chooses the answer bytes and
 * whether to close; fetch() then sends one GET and reads the body to its end. The server handles
 * one connection at a time on its own thread, and its destructor joins that thread. Tests
 * therefore declare the client after the server, so that the client goes first and its idle
 * connection does not keep the server reading.
 */
#include "client/http_client.h"

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace hollin::client {
namespace {

// A one-thread server on 127.0.0.1 that answers each connection with a script: it reads
// one request head at a time and writes the scripted bytes.
class ScriptedServer {
 public:
  // answer(index of the request on its connection, request head) gives the bytes to send;
  // closeAfter says whether to close the connection after it.
  using Script = std::function<std::string(int index, const std::string& head, bool& closeAfter)>;

  // The port is left at 0, so the system picks a free one and getsockname() reads it back. The
  // thread starts last, once the socket is listening and port_ is set.
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down makes a blocked accept4() fail, which ends serve(); without it
  // join() could wait forever.
  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (true) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        return;
      }
      ++connections_;
      std::string pending;
      // The index starts again at 0 for a new connection, so a script can tell a reused connection
      // from a fresh one.
      for (int index = 0;; ++index) {
        size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
          char buf[4096];
          const ssize_t got = ::read(fd, buf, sizeof buf);
          // End of input or an error leaves end at npos, and the check after the loop then drops
          // the connection.
          if (got <= 0) {
            break;
          }
          pending.append(buf, static_cast<size_t>(got));
        }
        if (end == std::string::npos) {
          break;
        }
        const std::string head = pending.substr(0, end + 4);
        // Bytes after the blank line stay in pending as the start of the next request. Bodies are
        // not parsed, which is enough for GET.
        pending.erase(0, end + 4);
        bool closeAfter = false;
        const std::string answer = script_(index, head, closeAfter);
        (void)!::write(fd, answer.data(), answer.size());
        if (closeAfter) {
          break;
        }
      }
      ::close(fd);
    }
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the server thread counts while the test thread reads.
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Failures while sending and while reading the body come back the same way. status is set as soon
// as the answer's head is in, so it may be set even when the body fails.
Result<std::string> fetch(s3::HttpClient& client, const std::string& host, int& status) {
  s3::OutgoingRequest request;
  request.method = "GET";
  request.scheme = "http";
  request.host = host;
  request.target = "/b/k?X-Amz-Signature=secretish";
  auto response = client.send(request);
  if (!response) {
    return std::unexpected(response.error());
  }
  status = (*response)->status;
  std::string body;
  // Three bytes force several reads even for short bodies: "hello" arrives as at least two pieces.
  char buf[3];
  while (true) {
    auto got = (*response)->body().read(buf);
    if (!got) {
      return std::unexpected(got.error());
    }
    if (*got == 0) {
      return body;
    }
    body.append(buf, *got);
  }
}

std::shared_ptr<s3::HttpClient> makeClient(std::chrono::seconds stall = std::chrono::seconds(30)) {
  HttpClientOptions options;
  options.stallTimeout = stall;
  auto client = makeHttpClient(options);
  EXPECT_TRUE(client.has_value());
  return *client;
}

TEST(HttpClient, ReusesAKeptAliveConnection) {
  ScriptedServer server([](int, const std::string&, bool&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  });
  auto client = makeClient();
  for (int i = 0; i < 3; ++i) {
    int status = 0;
    auto body = fetch(*client, server.host(), status);
    ASSERT_TRUE(body.has_value()) << body.error().message;
    EXPECT_EQ(*body, "hello");
    EXPECT_EQ(status, 200);
  }
  // Three requests over one connection: the body was read to its end each time, which leaves the
  // connection free for the next request.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, RetriesWhenTheServerClosedAnIdleConnection) {
  ScriptedServer server([](int, const std::string&, bool& closeAfter) {
    // The client has no hint that the connection is gone and finds out when it tries to use it
    // again.
    closeAfter = true;  // without saying so in the answer
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  auto client = makeClient();
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    auto body = fetch(*client, server.host(), status);
    ASSERT_TRUE(body.has_value()) << body.error().message;
    EXPECT_EQ(*body, "ok");
  }
  // The second request had to open a new connection, and the caller saw no error.
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClient, ShortBodyIsAnError) {
  ScriptedServer server([](int, const std::string&, bool& closeAfter) {
    closeAfter = true;
    // Announces 10 bytes but sends 5, then closes. Passing "short" on as a complete body would
    // hide a cut download.
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort");
  });
  auto client = makeClient();
  int status = 0;
  auto body = fetch(*client, server.host(), status);
  ASSERT_FALSE(body.has_value());
  EXPECT_NE(body.error().message.find("ended before its Content-Length"), std::string::npos);
  // The presigned query never shows in messages.
  EXPECT_EQ(body.error().message.find("secretish"), std::string::npos) << body.error().message;
}

TEST(HttpClient, StalledAnswerTimesOut) {
  ScriptedServer server([](int, const std::string&, bool& closeAfter) {
    // Sleeps well past the client's limit of one second. The server's destructor also waits for
    // this sleep to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    closeAfter = true;
    return std::string();
  });
  auto client = makeClient(std::chrono::seconds(1));
  int status = 0;
  auto body = fetch(*client, server.host(), status);
  ASSERT_FALSE(body.has_value());
  // The step follows directly after /b/k, so the query with the signature is left out here too.
  EXPECT_NE(body.error().message.find("GET http://" + server.host() + "/b/k: read answer"),
            std::string::npos)
      << body.error().message;
}

TEST(HttpClient, ConnectionRefusedNamesTheTarget) {
  int port = 0;
  {
    ScriptedServer closed([](int, const std::string&, bool&) { return std::string(); });
    port = std::stoi(closed.host().substr(10));
  }
  auto client = makeClient();
  int status = 0;
  auto body = fetch(*client, "127.0.0.1:" + std::to_string(port), status);
  ASSERT_FALSE(body.has_value());
  EXPECT_NE(body.error().message.find("connect"), std::string::npos) << body.error().message;
}

TEST(HttpClient, MissingCaFileFails) {
  HttpClientOptions options;
  options.caFile = "/nonexistent/ca.pem";
  // A bad certificate file is reported when the client is made, not at the first request.
  EXPECT_FALSE(makeHttpClient(options).has_value());
}

}  // namespace
}  // namespace hollin::client
