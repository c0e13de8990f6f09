/*
 * Checks the endpoints kept for the operator under /-/ and the parts behind them: the bearer token
 * comparison, the probe that tries to write to the store, and the Metrics counters with their text
 * output. Endpoint tests send a request through serveOperatorEndpoint into a recording writer and
 * look at the return value, which tells whether the request was taken or left to S3. Store tests
 * break the top folder that FolderLarder sets up, and metrics tests record known events and then
 * search the rendered text for exact lines.
 */
#include "s3/front/operator_endpoints.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "s3/larder.h"
#include "s3/metrics.h"
#include "support/recording_response_writer.h"
#include "support/temp_dir.h"

namespace hollin::s3 {
namespace {

namespace fs = std::filesystem;

// An empty authorization adds no header at all, rather than an empty one.
Request makeRequest(std::string method, std::string path, std::string authorization = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawPath = r.path;
  if (!authorization.empty()) {
    r.headers.add("Authorization", authorization);
  }
  return r;
}

// A Larder over a fresh folder store with its top folder in place.
struct FolderLarder {
  testing::TempDir temp;
  // Relies on temp being declared first: members are built in order, so the path exists here, and
  // larder is destroyed before temp.
  std::unique_ptr<Larder> larder = initLarderObject(temp.path());
  FolderLarder() {
    larder->shouldUseFolderAsPool = true;
    fs::create_directories(fs::path(temp.path()) / "hollin");
  }
};

TEST(BearerToken, MatchesOnlyTheExactTokenAfterTheScheme) {
  struct Case {
    const char* name;
    const char* authorization;
    const char* token;
    bool matches;
  };
  // The scheme is compared without regard to case, the token exactly and over its full length. The
  // last row keeps an empty configured token from matching a header that carries none.
  const Case cases[] = {
      {"exact", "Bearer s3cret", "s3cret", true},
      {"scheme without case", "bearer s3cret", "s3cret", true},
      {"wrong token", "Bearer s3creT", "s3cret", false},
      {"prefix of token", "Bearer s3cre", "s3cret", false},
      {"token with suffix", "Bearer s3cret2", "s3cret", false},
      {"other scheme", "Basic s3cret", "s3cret", false},
      {"no header", "", "s3cret", false},
      {"scheme only", "Bearer ", "s3cret", false},
      {"empty token never matches", "Bearer ", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bearerTokenMatches(c.authorization, c.token), c.matches) << c.name;
  }
}

TEST(StoreProbe, NeedsAWritableTopFolder) {
  FolderLarder store;
  EXPECT_TRUE(probeStoreWritable(*store.larder).has_value());
  // The probe leaves nothing behind.
  EXPECT_TRUE(fs::is_empty(fs::path(store.temp.path()) / "hollin"));

  // fs::remove deletes a folder only when it is empty, so this step depends on the probe having
  // cleaned up.
  fs::remove(fs::path(store.temp.path()) / "hollin");
  auto missing = probeStoreWritable(*store.larder);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);

  // The temporary stream closes at the end of this statement, so the file is in place before the
  // probe runs. A plain file where the folder belongs must give ENOTDIR, not the ENOENT of a
  // missing one.
  std::ofstream(fs::path(store.temp.path()) / "hollin") << "not a folder";
  auto file = probeStoreWritable(*store.larder);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().code, ENOTDIR);
}

TEST(OperatorEndpoints, AnswerTheirPathsAndLeaveOthersToS3) {
  FolderLarder store;
  // The metrics rows need both settings: without a Metrics object the endpoint answers 404, and
  // the token decides between 200 and 401.
  store.larder->metrics = std::make_unique<Metrics>();
  store.larder->metricsToken = "tok";
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* authorization;
    bool taken;
    int status;
    const char* bodyStart;
  };
  // An unknown path under /-/ is still taken and answered with 404, so it does not fall through to
  // S3. The prefix counts only at the start: /bucket/-/healthz is left alone. In rows that are not
  // taken, status 0 stands for a writer that nothing was written to.
  const Case cases[] = {
      {"liveness", "GET", "/-/healthz", "", true, 200, "ok"},
      {"liveness head has no body", "HEAD", "/-/healthz", "", true, 200, ""},
      {"readiness", "GET", "/-/readyz", "", true, 200, "ready"},
      {"metrics without token", "GET", "/-/metrics", "", true, 401, "unauthorized"},
      {"metrics with wrong token", "GET", "/-/metrics", "Bearer nope", true, 401, "unauthorized"},
      {"metrics with token", "GET", "/-/metrics", "Bearer tok", true, 200, "# HELP"},
      {"unknown reserved path", "GET", "/-/nothing", "", true, 404, "not found"},
      {"writes refused", "PUT", "/-/healthz", "", true, 405, "method not allowed"},
      {"a bucket", "GET", "/bucket", "", false, 0, ""},
      {"server level", "GET", "/", "", false, 0, ""},
      {"dash inside a path", "GET", "/bucket/-/healthz", "", false, 0, ""},
  };
  for (const Case& c : cases) {
    testing::RecordingResponseWriter writer;
    Request request = makeRequest(c.method, c.path, c.authorization);
    EXPECT_EQ(serveOperatorEndpoint(*store.larder, writer, request), c.taken) << c.name;
    EXPECT_EQ(writer.status, c.status) << c.name;
    EXPECT_TRUE(writer.body.starts_with(c.bodyStart)) << c.name << ": " << writer.body;
    // Error answers such as 401, 404 and 405 must carry no-store just like the successful ones.
    if (c.taken) {
      EXPECT_EQ(writer.headerMap.get("Cache-Control"), "no-store") << c.name;
    }
  }
}

TEST(OperatorEndpoints, ReadinessFailsWithoutTheStoreAndMetricsNeedEnabling) {
  FolderLarder store;
  fs::remove(fs::path(store.temp.path()) / "hollin");
  {
    testing::RecordingResponseWriter writer;
    Request request = makeRequest("GET", "/-/readyz");
    ASSERT_TRUE(serveOperatorEndpoint(*store.larder, writer, request));
    EXPECT_EQ(writer.status, 503);
    EXPECT_TRUE(writer.body.starts_with("not ready")) << writer.body;
  }
  {
    testing::RecordingResponseWriter writer;
    // This Larder has no Metrics object, so the answer is 404 even with a token, not the 401 that
    // a wrong token gets when metrics are on.
    Request request = makeRequest("GET", "/-/metrics", "Bearer anything");
    ASSERT_TRUE(serveOperatorEndpoint(*store.larder, writer, request));
    EXPECT_EQ(writer.status, 404);
  }
}

TEST(Metrics, CountsByOperationStatusClassAndLatencyBucket) {
  Metrics metrics;
  using std::chrono::microseconds;
  // Status 0 on the next line counts as 2xx, which gives GetObject two 2xx and one 4xx. The three
  // times add up to 300 + 700 + 20000 = 21000 microseconds, the 0.021 s expected below.
  metrics.recordRequest("GetObject", 200, microseconds(300));
  metrics.recordRequest("GetObject", 0, microseconds(700));
  metrics.recordRequest("GetObject", 404, microseconds(20'000));
  // 30 s lies beyond the 10 s bucket, so this request shows up in the +Inf bucket alone.
  metrics.recordRequest("PutBucketSecretThing", 503, std::chrono::seconds(30));
  metrics.addBytesSent(10);
  metrics.addBytesReceived(7);
  // One hit of each kind: if both went under the same label, it would show 2 and the other 0.
  metrics.credentialHit(true);
  metrics.credentialHit(false);
  metrics.credentialReload();
  metrics.requestStarted();
  const std::string text = metrics.render();
  // Buckets are cumulative: 0.3 ms counts from 0.0005 on, 0.7 ms joins it at 0.001, and 20 ms
  // makes three at 0.025. The newline that ends each entry fixes the whole value, so an expected 1
  // cannot match the start of 10.
  const char* expected[] = {
      "hollin_requests_total{operation=\"GetObject\",status=\"2xx\"} 2\n",
      "hollin_requests_total{operation=\"GetObject\",status=\"4xx\"} 1\n",
      // Unknown operation names never become labels.
      "hollin_requests_total{operation=\"Other\",status=\"5xx\"} 1\n",
      "hollin_request_duration_seconds_bucket{operation=\"GetObject\",le=\"0.0005\"} 1\n",
      "hollin_request_duration_seconds_bucket{operation=\"GetObject\",le=\"0.001\"} 2\n",
      "hollin_request_duration_seconds_bucket{operation=\"GetObject\",le=\"0.025\"} 3\n",
      "hollin_request_duration_seconds_bucket{operation=\"GetObject\",le=\"+Inf\"} 3\n",
      "hollin_request_duration_seconds_count{operation=\"GetObject\"} 3\n",
      "hollin_request_duration_seconds_sum{operation=\"GetObject\"} 0.021000000\n",
      "hollin_request_duration_seconds_bucket{operation=\"Other\",le=\"10\"} 0\n",
      "hollin_request_duration_seconds_bucket{operation=\"Other\",le=\"+Inf\"} 1\n",
      "hollin_sent_bytes_total 10\n",
      "hollin_received_bytes_total 7\n",
      "hollin_requests_in_flight 1\n",
      "hollin_open_connections 0\n",
      "hollin_credential_cache_hits_total{cache=\"worker\"} 1\n",
      "hollin_credential_cache_hits_total{cache=\"main\"} 1\n",
      "hollin_credential_cache_reloads_total 1\n",
      "# TYPE hollin_request_duration_seconds histogram\n",
  };
  for (const char* line : expected) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  EXPECT_EQ(text.find("PutBucketSecretThing"), std::string::npos);
}

TEST(Metrics, ScrapeSumsWhatEveryThreadCounted) {
  // More threads than shards, so some share one; a request may end on another thread than
  // the one it started on.
  Metrics metrics;
  constexpr int kThreads = 40;
  constexpr int kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&metrics, t] {
      for (int i = 0; i < kEach; ++i) {
        metrics.recordRequest("HeadObject", 200, std::chrono::microseconds(100));
        metrics.addBytesSent(3);
        // Even threads only start requests and odd ones only end them, so an odd thread's own
        // balance is negative and just the sum makes sense: 20 * 2000 - 20 * 1000 = 20000.
        if (t % 2 == 0) {
          metrics.requestStarted();
          metrics.requestStarted();
        } else {
          metrics.requestEnded();
        }
      }
    });
  }
  for (auto& thread : threads) {
    // All threads are joined before the scrape, so that the totals are final and can be compared
    // exactly.
    thread.join();
  }
  const std::string text = metrics.render();
  // 40 threads with 1000 rounds each give 40000 requests. At 100 microseconds apiece they take 4
  // s, and at 3 bytes apiece they send 120000 bytes.
  for (const std::string line : {
           "hollin_requests_total{operation=\"HeadObject\",status=\"2xx\"} 40000\n",
           "hollin_request_duration_seconds_count{operation=\"HeadObject\"} 40000\n",
           "hollin_request_duration_seconds_sum{operation=\"HeadObject\"} 4.000000000\n",
           "hollin_sent_bytes_total 120000\n",
           "hollin_requests_in_flight 20000\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
}

}  // namespace
}  // namespace hollin::s3
