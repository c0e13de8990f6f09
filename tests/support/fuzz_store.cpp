/*
 * Builds one folder store per process and serves single requests to it. The account and the
 * publication are made by running commands, the bucket and its objects by PUT requests through
 * serveAs, the same function the fuzz targets call. serveAs starts behind authentication with a
 * given account, while serveUnauthenticated enters through serveHttp. A failed set-up step aborts
 * the process, so no target runs on a half-made store.
 */
#include "support/fuzz_store.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "accounts/account_records.h"
#include "cli/larder_main.h"
#include "s3/answers/s3_errors.h"
#include "s3/answers/server_writer.h"
#include "s3/front/router.h"
#include "support/file_text.h"
#include "support/recording_response_writer.h"
#include "support/string_reader.h"

namespace hollin::testing {
namespace {

void runCommand(const std::vector<std::string>& args) {
  std::ostringstream out;
  if (cli::larderMain(args, nullptr, out, true) != 0) {
    std::fprintf(stderr, "fuzz store set-up failed: %s\n", out.str().c_str());
    std::abort();
  }
}

// Accepts nothing but status 200. It takes the store as an argument because it runs while
// fuzzStore is still building its static.
void put(FuzzStore& store, const std::string& method, const std::string& path,
         std::string_view body) {
  s3::Request request;
  request.method = method;
  request.path = path;
  request.rawPath = path;
  request.target = path;
  request.contentLength = static_cast<int64_t>(body.size());
  const Served served = serveAs(store, store.account, request, body);
  if (served.status != 200) {
    std::fprintf(stderr, "fuzz store set-up: %s %s answered %d %s\n", method.c_str(), path.c_str(),
                 served.status, served.body.c_str());
    std::abort();
  }
}

}  // namespace

FuzzStore& fuzzStore(const std::string& folder) {
  // The initialiser runs once, on the first call; later calls return the same store and ignore
  // their folder.
  static FuzzStore store = [&folder] {
    FuzzStore made;
    made.root = folder + "/store";
    const std::string web = folder + "/web";
    std::filesystem::create_directories(web + "/docs");
    std::filesystem::create_directories(made.root);
    writeText(web + "/index.html", "<p>home</p>");
    writeText(web + "/docs/a.txt", "a");
    const std::string access(kFuzzAccess);
    const std::string secret(kFuzzSecret);
    runCommand({"hollin", "account", "create", "--folder", made.root, access, "--secret", secret,
                "--bucket-deletion"});
    // Opened after the account has been created, because loadCredentials below reads that account
    // through it.
    made.larder = s3::initLarderObject(made.root);
    made.larder->shouldUseFolderAsPool = true;
    auto loaded = accounts::loadCredentials(*made.larder, access, secret);
    if (!loaded) {
      std::fprintf(stderr, "fuzz store: %s\n", loaded.error().message.c_str());
      std::abort();
    }
    made.account = loaded->account;
    // The bucket comes first, since the objects after it are put into it.
    put(made, "PUT", "/bucket", "");
    put(made, "PUT", "/bucket/a", "object a");
    put(made, "PUT", "/bucket/dir/b.txt", "object b");
    put(made, "PUT", "/bucket/dir/sub/", "");
    put(made, "PUT", "/bucket/index.html", "<p>bucket home</p>");
    runCommand({"hollin", "www", "set", "--folder", made.root, access, secret, "--path", "site",
                "--web-folder", web, "--bucket", "bucket"});
    // Publications are read with the accounts; reload after adding them.
    made.larder = s3::initLarderObject(made.root);
    // The flag belongs to the Larder object, so the new one needs it set again.
    made.larder->shouldUseFolderAsPool = true;
    return made;
  }();
  return store;
}

Served serveAs(FuzzStore& store, const accounts::LarderAccess& account, s3::Request& request,
               std::string_view body, std::vector<size_t> pieces) {
  // The reader keeps its place in body, so the bytes behind the view must stay alive until the
  // request is served.
  PieceReader reader(body, std::move(pieces));
  request.body = &reader;
  RecordingResponseWriter inner;
  auto out = s3::openServerWriter(*store.larder, inner);
  s3::Caller caller;
  // A copy of the account, so the caller shares no ownership with the store.
  caller.account = std::make_shared<const accounts::LarderAccess>(account);
  // Answered as the front door answers a failure.
  if (auto done = s3::serveS3ForAccount(*store.larder, *out, caller, request); !done) {
    s3::answerS3Error(*store.larder, caller.account.get(), *out, request, request.operation,
                      done.error());
  }
  s3::finishServerWriter(*store.larder, out.get());
  // The request belongs to the calling code and outlives the local reader; without this it would
  // keep a dangling pointer.
  request.body = nullptr;
  return {inner.status, inner.body};
}

Served serveUnauthenticated(FuzzStore& store, s3::Request& request, std::string_view body,
                            std::vector<size_t> pieces) {
  PieceReader reader(body, std::move(pieces));
  request.body = &reader;
  RecordingResponseWriter inner;
  // No caller is passed and no failure is answered here: serveHttp gets the bare writer and does
  // both itself.
  store.larder->serveHttp(inner, request);
  request.body = nullptr;
  return {inner.status, inner.body};
}

}  // namespace hollin::testing
