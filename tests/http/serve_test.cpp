/*
 * Checks serve from two sides: called inside the test process, and run as the built program with
 * its output captured. In process, the server runs on its own thread and reports its URL or its
 * failure through an AddressChannel; the test takes the port out of that URL and talks to it over
 * fresh loopback connections, plain or TLS. The same channel carries the stop request back, and
 * the thread has to be joined before its result is read or the store is dropped. The program tests
 * gather standard output and error through one pipe and judge the text together with the exit
 * code.
 */
#include "http/serve.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "support/temp_dir.h"
#include "util/strings.h"

extern char** environ;

namespace hollin::http {
namespace {

using namespace std::chrono_literals;

// Returns a connected descriptor that the caller must close, or -1 when nothing accepts the
// connection. The five-second receive time-out makes a silent server end a read with an error
// instead of blocking the test for good.
int connectTo(uint16_t port) {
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
  return fd;
}

// Sends one request with "Connection: close" and returns everything until EOF.
std::string exchange(uint16_t port, bool tls, const std::string& request) {
  const int fd = connectTo(port);
  if (fd < 0) {
    return "connect failed";
  }
  std::string got;
  char buf[4096];
  if (!tls) {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // EOF, an error or the time-out ends the loop; the count caps it at 1000 reads of at most 4096
    // bytes, so an endless answer cannot hold the test.
    for (int i = 0; i < 1000; ++i) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
  } else {
    // An OpenSSL client context does not verify the peer unless told to, so the self-signed
    // certificate made by the HTTPS test is accepted.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      SSL_write(ssl, request.data(), static_cast<int>(request.size()));
      for (int i = 0; i < 1000; ++i) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
          break;
        }
        got.append(buf, static_cast<size_t>(n));
      }
    } else {
      got = "handshake failed";
    }
    // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close
    // it and the close below is still needed.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  ::close(fd);
  return got;
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    larder_ = s3::initLarderObject(dir_.string());
    larder_->shouldUseFolderAsPool = true;
  }
  // The order matters: serve works on *larder_ from its thread, so the thread is stopped and
  // joined before the store goes. A test that never called start, or has joined the thread itself,
  // leaves nothing joinable and skips that step.
  void TearDown() override {
    if (thread_.joinable()) {
      channel_.requestStop();
      thread_.join();
    }
    larder_.reset();
  }

  // Starts serve on a thread; returns the first announcement.
  std::string start(util::ParamsMap params) {
    // Kept in the fixture because the thread reads the parameters after start has returned.
    params_ = std::move(params);
    // result_ is written on this thread, so a test may read it only after the join.
    thread_ = std::thread([this] { result_ = serve(*larder_, params_, {"serve"}, &channel_); });
    // A server that stays silent for 20 seconds yields a text that matches no expected URL prefix,
    // so the caller's check fails and shows it.
    return channel_.next(20s).value_or("no announcement");
  }

  static uint16_t portOf(const std::string& url) {
    return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }

  hollin::testing::TempDir temp_;
  // Initialised from temp_, so it has to stay declared after it.
  std::filesystem::path dir_ = temp_.path();
  std::unique_ptr<s3::Larder> larder_;
  AddressChannel channel_;
  util::ParamsMap params_;
  std::thread thread_;
  Status result_;
};

// An anonymous request: nothing is public.
constexpr const char* kAccessDenied =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n<Code>AccessDenied</Code>\n"
    "<Resource>/bucket/key</Resource>\n<Message>Access Denied</Message>\n<RequestId>";

// Sends three requests, each on its own connection, and expects the same answers over HTTP and
// HTTPS.
void expectServes(uint16_t port, bool tls) {
  const std::string denied =
      exchange(port, tls, "GET /bucket/key HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(denied.starts_with("HTTP/1.1 403 Forbidden\r\n")) << denied;
  EXPECT_NE(denied.find("Content-Type: application/xml\r\n"), std::string::npos) << denied;
  EXPECT_NE(denied.find(kAccessDenied), std::string::npos) << denied;

  // The invalidate action is answered without credentials. An answer that ends in the blank line
  // after the head shows that no body follows.
  const std::string reload = exchange(
      port, tls,
      "POST / HTTP/1.1\r\nHost: h\r\nLarder-Action: invalidate\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reload.starts_with("HTTP/1.1 200 OK\r\n")) << reload;
  EXPECT_NE(reload.find("Content-Length: 0\r\n"), std::string::npos) << reload;
  EXPECT_TRUE(reload.ends_with("\r\n\r\n")) << reload;

  // Any other value of the header is an ordinary S3 request.
  const std::string other = exchange(
      port, tls,
      "GET /bucket/key HTTP/1.1\r\nHost: h\r\nlarder-action: reload\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(other.starts_with("HTTP/1.1 403 ")) << other;
}

TEST_F(ServeTest, ServesHttpOnAFreePort) {
  // Port 0 lets the system choose a free port, so parallel runs do not collide; the announced URL
  // must then carry the real port rather than 0.
  const std::string url = start({{"ip", "127.0.0.1"}, {"port", "0"}, {"timeout", "60"}});
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  ASSERT_NE(portOf(url), 0);
  expectServes(portOf(url), false);
}

TEST_F(ServeTest, ServesHttpsWithCertificateAndKey) {
  const std::string cert = (dir_ / "cert.pem").string();
  const std::string key = (dir_ / "key.pem").string();
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key +
      " -out " + cert + " >/dev/null 2>&1";
  // A missing or failing openssl command skips the test rather than failing it, as that says
  // nothing about the server.
  if (std::system(command.c_str()) != 0) {
    GTEST_SKIP() << "openssl cannot make a certificate here";
  }
  const std::string url =
      start({{"ip", "127.0.0.1"}, {"port", "0"}, {"cert-file", cert}, {"key-file", key}});
  ASSERT_TRUE(url.starts_with("https://127.0.0.1:")) << url;
  expectServes(portOf(url), true);
}

// The https URL is announced before the certificate files prove unreadable, so the failure shows
// only in the returned status. serve ends without a stop request here, which lets the test join
// directly; TearDown then finds no joinable thread.
TEST_F(ServeTest, HttpsWithUnreadableCertificateFails) {
  const std::string url = start({{"ip", "127.0.0.1"},
                                 {"cert-file", (dir_ / "missing.pem").string()},
                                 {"key-file", (dir_ / "missing.key").string()}});
  EXPECT_TRUE(url.starts_with("https://")) << url;
  thread_.join();
  EXPECT_FALSE(result_.has_value());
}

// Calls serve on the test's own thread, which works only because each case fails before serving
// starts; a case that succeeded would block here.
TEST_F(ServeTest, StartFailuresAreAnnouncedAndReturned) {
  struct Case {
    const char* name;
    util::ParamsMap params;
    const char* message;
  };
  const Case cases[] = {
      {"host_name_ip",
       {{"ip", "localhost"}, {"port", "0"}},
       "ParseAddr(\"localhost\"): unable to parse IP"},
      {"certificate_only",
       {{"ip", "127.0.0.1"}, {"cert-file", "/nonexistent/cert.pem"}},
       "Server was given either certificate file or key file *but not both*"},
      {"key_only",
       {{"ip", "127.0.0.1"}, {"key-file", "/nonexistent/key.pem"}},
       "Server was given either certificate file or key file *but not both*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh channel for each case keeps an earlier announcement from being taken for this one.
    AddressChannel channel;
    auto served = serve(*larder_, c.params, {"serve"}, &channel);
    ASSERT_FALSE(served.has_value());
    EXPECT_EQ(served.error().message, c.message);
    // The channel carries the returned message behind "error: ", so a waiting thread learns of the
    // failure without seeing the status.
    EXPECT_EQ(channel.next(1s).value_or(""), std::string("error: ") + c.message);
  }
}

// The built program, when it is there: banner, "Serving on" and the start failures as the
// command line shows them.
class ServeBinaryTest : public ::testing::Test {
 protected:
  static std::string binary() { return std::string(HOLLIN_BINARY_DIR) + "/hollin"; }

  // Runs the program with args; returns its exit code (or -1 when it had to be killed after
  // a few seconds) and what it wrote to standard output and error.
  static int run(const std::vector<std::string>& args, std::string& output, bool killAfterBanner) {
    // Negative results are the helper's own: -1 after it sent SIGTERM on seeing the whole "Serving
    // on" line, -2 when the pipe or the spawn failed, -3 when the program ended by a signal
    // otherwise, -4 when the output says that something is not available in this build.
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
      return -2;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both output streams share one pipe, so a single read loop sees them together.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv;
    std::string program = binary();
    argv.push_back(program.data());
    // The argument vector needs writable char pointers while args is const. The copies must not be
    // resized once their pointers are taken, and must live until the spawn returns.
    std::vector<std::string> copies = args;
    for (auto& a : copies) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // The parent's write end is closed by now; while it stayed open, reading would never reach EOF
    // after the program exits.
    if (spawned != 0) {
      ::close(pipeFds[0]);
      return -2;
    }
    char buf[4096];
    bool killed = false;
    for (int i = 0; i < 1000; ++i) {
      pollfd pfd{pipeFds[0], POLLIN, 0};
      // Waits up to ten seconds for each piece of output, not for the whole run.
      if (::poll(&pfd, 1, 10000) <= 0) {
        break;
      }
      const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      output.append(buf, static_cast<size_t>(n));
      // Waiting for the newline as well makes sure the complete address is in output before the
      // program is stopped, since a read may end in the middle of the line.
      if (killAfterBanner && output.find("Serving on ") != std::string::npos &&
          output.find('\n', output.find("Serving on ")) != std::string::npos) {
        ::kill(pid, SIGTERM);
        killed = true;
        break;
      }
    }
    ::close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Tested before the other outcomes, so callers can skip whether the program exited by itself
    // or was stopped.
    if (output.find("not available in this build") != std::string::npos) {
      return -4;
    }
    if (killed) {
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
  }

  // The output without the server's log lines ("ERROR - hollin-0.6.5: ..."): they come from
  // the log writer's own thread, so they may land anywhere among the start-up lines.
  static std::string withoutLogLines(const std::string& output) {
    // Copies whole lines with their newlines and drops those holding the log marker: "A\nERROR -
    // hollin-0.6.5: x\nB\n" becomes "A\nB\n". A last line without a newline is kept too.
    std::string kept;
    size_t at = 0;
    while (at < output.size()) {
      const size_t end = output.find('\n', at);
      const size_t next = end == std::string::npos ? output.size() : end + 1;
      const std::string_view line(output.data() + at, next - at);
      if (line.find(" - hollin-") == std::string_view::npos) {
        kept.append(line);
      }
      at = next;
    }
    return kept;
  }

  // Skipping in SetUp also keeps the test body from running, so the tests below can count on an
  // executable program.
  void SetUp() override {
    if (access(binary().c_str(), X_OK) != 0) {
      GTEST_SKIP() << "the hollin program is not built";
    }
  }

  hollin::testing::TempDir temp_;
  std::filesystem::path dir_ = temp_.path();
};

TEST_F(ServeBinaryTest, PrintsBannerAndBoundAddress) {
  std::string output;
  const int code =
      run({"serve", "--folder", dir_.string(), "--ip", "127.0.0.1", "--port", "0"}, output, true);
  if (code == -4) {
    GTEST_SKIP() << "the program's local store is not built yet: " << output;
  }
  // -1 is the good outcome: the program was still serving when the helper stopped it.
  EXPECT_EQ(code, -1) << output;
  EXPECT_TRUE(withoutLogLines(output).starts_with("Quenwell Hollin 0.6.5\nServing on 127.0.0.1:"))
      << output;
  // The line must show the port actually bound, not the 0 that was asked for.
  EXPECT_EQ(output.find("Serving on 127.0.0.1:0\n"), std::string::npos) << output;
}

TEST_F(ServeBinaryTest, CertificateOnlyFailsAfterTheBanner) {
  std::string output;
  const int code = run({"serve", "--folder", dir_.string(), "--ip", "127.0.0.1", "--cert-file",
                        (dir_ / "c.pem").string()},
                       output, false);
  if (code == -4) {
    GTEST_SKIP() << "the program's local store is not built yet: " << output;
  }
  // The program exits by itself here, so its real exit code comes back; the banner and address are
  // printed before the certificate options are refused.
  EXPECT_EQ(code, 1) << output;
  EXPECT_TRUE(withoutLogLines(output).starts_with("Quenwell Hollin 0.6.5\nServing on 127.0.0.1:"))
      << output;
  EXPECT_NE(output.find("Server was given either certificate file or key file *but not both*"),
            std::string::npos)
      << output;
}

TEST_F(ServeBinaryTest, HostNameIpFailsBeforeListening) {
  std::string output;
  const int code = run({"serve", "--folder", dir_.string(), "--ip", "localhost"}, output, false);
  if (code == -4) {
    GTEST_SKIP() << "the program's local store is not built yet: " << output;
  }
  EXPECT_EQ(code, 1) << output;
  // The address is parsed before anything is announced, so a host name must leave no "Serving on"
  // line at all.
  EXPECT_EQ(output.find("Serving on"), std::string::npos) << output;
}

}  // namespace
}  // namespace hollin::http
