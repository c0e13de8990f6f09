/*
 * Checks how published pages are found and served from folders on disk, and how a file is told to
 * be text or binary. The fixture publishes one folder at the root and one under /blog/, and keeps
 * a file with known text outside both. Each request goes first to findPublishedPath, and only a
 * path that it returns is handed to servePublishedPage.
 */
#include "s3/front/publication.h"

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "s3/answers/server_writer.h"
#include "s3/auth/credential_cache.h"
#include "support/file_text.h"
#include "support/recording_response_writer.h"
#include "support/temp_dir.h"
#include "util/unique_fd.h"

namespace hollin::s3 {
namespace {

using hollin::testing::RecordingResponseWriter;
using hollin::testing::TempDir;

void writeText(const std::filesystem::path& path, const std::string& text) {
  hollin::testing::writeText(path.string(), text);
}

class PublicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    larder_ = initLarderObject((std::filesystem::path(temp_.path()) / "store").string());
    std::filesystem::create_directories(web_ / "dir");
    std::filesystem::create_directories(blog_);
    writeText(web_ / "index.html", "home");
    writeText(web_ / "a.css", "css");
    writeText(blog_ / "index.html", "blog");
    writeText(std::filesystem::path(temp_.path()) / "outside.txt", "SECRET-CONTENT");
    // The link sits inside the web folder but points out of it, so a lookup that judged only the
    // text of the path would hand out outside.txt.
    std::filesystem::create_symlink(std::filesystem::path(temp_.path()) / "outside.txt",
                                    web_ / "link.html");
    auto publications = std::make_shared<PublicationsMap>();
    (*publications)[""] = std::make_shared<const accounts::Publication>(
        accounts::Publication{"", "", web_.string(), {}});
    (*publications)["blog"] = std::make_shared<const accounts::Publication>(
        accounts::Publication{"", "/blog/", blog_.string(), {}});
    larder_->credentials.install(
        {std::make_shared<CredsCacheMap>(), std::make_shared<AccountCacheMap>(), publications});
  }

  struct Answer {
    bool served = false;
    int status = 0;
    std::string type;
    std::string body;
  };

  // A declined request does not reach servePublishedPage: served stays false, and the other fields
  // show just what finishServerWriter left behind.
  Answer serve(const std::string& method, const std::string& path) {
    Request request;
    request.method = method;
    request.path = path;
    request.rawPath = path;
    EmptyBodyReader empty;
    request.body = &empty;
    RecordingResponseWriter inner;
    auto out = openServerWriter(*larder_, inner);
    Answer answer;
    const auto published = findPublishedPath(*larder_, request);
    answer.served = published.has_value();
    if (published) {
      servePublishedPage(*larder_, *out, *published, request.method == "GET");
    }
    // The ServerWriter is finished before the recorder is read, so the answer is not taken
    // half-sent.
    finishServerWriter(*larder_, out.get());
    answer.status = inner.status;
    answer.type = std::string(inner.headers().get("Content-Type"));
    answer.body = inner.body;
    return answer;
  }

  // Declared first because web_ and blog_ are built from its path. Members are destroyed in
  // reverse order, so the larder also goes before the directory it stores in.
  TempDir temp_;
  std::filesystem::path web_ = std::filesystem::path(temp_.path()) / "web";
  std::filesystem::path blog_ = std::filesystem::path(temp_.path()) / "blog";
  std::unique_ptr<Larder> larder_;
};

TEST_F(PublicationTest, ServesPagesOfTheRightPublication) {
  struct Case {
    std::string method, path;
    int status;
    std::string type, body;
  };
  // "/blog" and "//blog//" must both give the blog's index page, as the extra slashes do not
  // count. HEAD has a status and a type but an empty body, for the 404 too.
  const Case cases[] = {
      {"GET", "/", 200, "text/html", "home"},     {"GET", "/a.css", 200, "text/css", "css"},
      {"GET", "/blog", 200, "text/html", "blog"}, {"GET", "//blog//", 200, "text/html", "blog"},
      {"HEAD", "/a.css", 200, "text/css", ""},    {"HEAD", "/none.html", 404, "text/html", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Answer answer = serve(c.method, c.path);
    EXPECT_TRUE(answer.served);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.type, c.type);
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST_F(PublicationTest, NeverLeavesTheWebFolder) {
  // "/dir/.." would resolve to the web folder, which has an index page, yet it must still be a
  // 404. "/dir" is a folder without an index. The last path gives its length, 4, because a plain
  // literal would end at the zero byte and become "/a".
  for (const std::string& path :
       std::vector<std::string>{"/../outside.txt", "/blog/../../outside.txt", "/dir", "/link.html",
                                "/dir/..", "/a\\..\\b", std::string("/a\0b", 4)}) {
    SCOPED_TRACE(path);
    const Answer answer = serve("GET", path);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body.find("SECRET-CONTENT"), std::string::npos);
    EXPECT_TRUE(answer.body.starts_with("<!DOCTYPE html>"));
  }
}

TEST_F(PublicationTest, DeclinesWritesAndUnknownPaths) {
  EXPECT_FALSE(serve("PUT", "/a.css").served);
  EXPECT_FALSE(serve("DELETE", "/").served);
  // A null publications map must mean that nothing is published, so even GET / is declined.
  larder_->credentials.install(
      {std::make_shared<CredsCacheMap>(), std::make_shared<AccountCacheMap>(), nullptr});
  EXPECT_FALSE(serve("GET", "/").served);
}

TEST(DetermineBinaryFile, TellsTextFromBinary) {
  TempDir temp;
  struct Case {
    std::string content;
    bool undecided, binary;
  };
  // The two "short" rows differ only in the flag: 5 bytes are too few to judge, so undecided
  // itself comes back, as the empty file also expects. The longer rows are decided by their bytes
  // against the flag, such as the svg, which is text although undecided is true.
  const Case cases[] = {
      {"<svg xmlns='x'>\t\r\n</svg>", true, false},
      {std::string("\x00\x00\x01\x00", 4) + "abcdefghijklmnop", false, true},
      {"short", false, false},
      {"short", true, true},
      {"", true, true},
      {"text then \x80 more bytes", false, true},
  };
  for (const Case& c : cases) {
    writeText(std::filesystem::path(temp.path()) / "f", c.content);
    util::UniqueFd fd(open((std::filesystem::path(temp.path()) / "f").c_str(), O_RDONLY));
    EXPECT_EQ(determineBinaryFile(fd.get(), c.undecided), c.binary) << c.content;
    // The offset must be 0 again after the check, so that whoever reads the file next starts at
    // its first byte. A failed open shows here too, as lseek then returns -1.
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0);
  }
}

}  // namespace
}  // namespace hollin::s3
