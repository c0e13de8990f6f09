#include "s3/front/publication.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "accounts/web_folder.h"
#include "s3/auth/credential_cache.h"
#include "util/strings.h"
#include "util/unique_fd.h"

namespace hollin::s3 {
namespace {

constexpr std::string_view kNotFoundStart =
    "<!DOCTYPE html><html><head><title>Hollin</title><style>body{text-align:center;}</style>"
    "</head><body><h1>404 Not Found</h1><p>Website content <b>";
constexpr std::string_view kNotFoundMiddle =
    "</b> was not found</p><p>The provided website folder was <b>";
constexpr std::string_view kNotFoundEnd = "</b></p><p><em>-- Hollin 0.6.5</em></p></body></html>";

std::vector<std::string> splitPieces(std::string_view path) {
  std::vector<std::string> pieces;
  for (std::string& piece : util::split(path, "/")) {
    if (!piece.empty()) {
      pieces.push_back(std::move(piece));
    }
  }
  return pieces;
}

std::string joinFrom(const std::vector<std::string>& pieces, size_t first) {
  std::string joined;
  for (size_t i = first; i < pieces.size(); ++i) {
    joined += (i == first ? "" : "/") + pieces[i];
  }
  return joined;
}

void writeText(ServerWriter& out, std::string_view text) {
  (void)out.write(std::span<const char>(text.data(), text.size()));
}

// The real path of an open file, links resolved, as the kernel names it.
std::string realPathOf(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t got = readlink(link.c_str(), buf, sizeof buf);
  return got <= 0 || static_cast<size_t>(got) >= sizeof buf ? std::string() : std::string(buf, got);
}

std::string realPathOf(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    return {};
  }
  std::string out(resolved);
  free(resolved);
  return out;
}

// A piece that could lead out of the web folder or confuse the host's path handling.
bool isUnsafePiece(std::string_view piece) {
  return piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos ||
         piece.find('\\') != std::string_view::npos;
}

// Opens the file of relative inside webFolder: never outside it and never a file of the store
// (links resolved), only a regular file. Invalid fd when the file counts as missing.
util::UniqueFd openWebFile(const Larder& larder, const std::string& webFolder,
                           const std::vector<std::string>& pieces, const std::string& relative,
                           struct stat& info) {
  for (const std::string& piece : pieces) {
    if (isUnsafePiece(piece)) {
      return {};
    }
  }
  const std::string joined =
      std::filesystem::path(webFolder + "/" + relative).lexically_normal().string();
  if (!joined.starts_with(webFolder + "/")) {
    return {};
  }
  // O_NONBLOCK: a FIFO in the folder must not hold the request.
  util::UniqueFd fd(open(joined.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return {};
  }
  const std::string realFolder = realPathOf(webFolder);
  const std::string realFile = realPathOf(fd.get());
  if (realFolder.empty() || realFile.empty() ||
      !realFile.starts_with(realFolder == "/" ? realFolder : realFolder + "/")) {
    return {};
  }
  // The folder may have become (or lead through) a link into the store since it was set.
  if (accounts::isInsideStore(larder, realFile)) {
    return {};
  }
  return fd;
}

void serveWebsiteFile(const Larder& larder, ServerWriter& out,
                      const accounts::Publication& publication,
                      const std::vector<std::string>& pieces, bool isGet) {
  const std::string relative = joinFrom(pieces, 0);
  struct stat info {};
  util::UniqueFd fd = openWebFile(larder, publication.webFolder, pieces, relative, info);
  if (fd.valid()) {
    std::string type;
    if (relative.ends_with(".html")) {
      type = "text/html";
    } else if (relative.ends_with(".css")) {
      type = "text/css";
    } else if (relative.ends_with(".js")) {
      type = "text/javascript";
    } else if (relative.ends_with(".svg")) {
      type = "image/svg+xml";
    } else if (relative.ends_with(".ico") && !determineBinaryFile(fd.get(), false)) {
      type = "image/svg+xml";
    }
    if (!type.empty()) {
      out.headers().set("Content-Type", type);
    }
    out.headers().set("Content-Length", std::to_string(info.st_size));
    out.writeHeader(200);
    if (isGet) {
      // Straight to the connection, like GetObject: a page of any size is never buffered.
      (void)out.sendFile(fd.get(), 0, info.st_size);
    }
    return;
  }
  out.headers().set("Content-Type", "text/html");
  out.writeHeader(404);
  if (isGet) {
    writeText(out, kNotFoundStart);
    out.writeXmlString(relative);
    writeText(out, kNotFoundMiddle);
    out.writeXmlString(publication.webFolder);
    writeText(out, kNotFoundEnd);
  }
}

// "." and ".." lead nowhere in the S3 area: they are refused, never resolved.
bool hasDotPieces(const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    if (piece == "." || piece == "..") {
      return true;
    }
  }
  return false;
}

// Escapes every byte of a path piece but the unreserved ones.
std::string escapePiece(std::string_view piece) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : piece) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

bool determineBinaryFile(int fd, bool undecided) {
  unsigned char head[16];
  const ssize_t got = pread(fd, head, sizeof head, 0);
  if (got < 0) {
    return undecided;
  }
  for (ssize_t i = 0; i < got; ++i) {
    const unsigned char c = head[i];
    if (c != '\t' && c != '\n' && c != '\r' && (c < ' ' || c > '~')) {
      return true;
    }
  }
  return got == static_cast<ssize_t>(sizeof head) ? false : undecided;
}

std::optional<PublishedPath> findPublishedPath(const Larder& larder, const Request& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    return std::nullopt;
  }
  std::vector<std::string> pieces = splitPieces(request.path);
  std::string name = pieces.empty() ? "" : pieces.front();
  if (name == "s3") {
    name.clear();
  }
  auto publication = getLivePublication(larder.credentialLookup(), name);
  if (!publication) {
    return std::nullopt;
  }
  if (publication->root.find_first_not_of('/') != std::string::npos) {
    pieces.erase(pieces.begin());
  }
  if (pieces.empty()) {
    pieces.emplace_back("index.html");
  }
  const bool s3Area = pieces.front() == "s3";
  // The S3 area of a publication of one bucket shows that bucket only.
  if (s3Area && !hasDotPieces(pieces) && !publication->bucket.empty() &&
      (pieces.size() < 2 || pieces[1] != publication->bucket)) {
    return std::nullopt;
  }
  return PublishedPath{std::move(publication), std::move(pieces), s3Area};
}

void servePublishedPage(const Larder& larder, ServerWriter& out, const PublishedPath& published,
                        bool isGet) {
  serveWebsiteFile(larder, out, *published.publication, published.pieces, isGet);
}

S3Result<Request> buildPublishedS3Request(const Request& request, const PublishedPath& published) {
  const std::vector<std::string>& pieces = published.pieces;
  if (hasDotPieces(pieces)) {
    return s3Fail(S3ErrorCode::AccessDenied, "\".\" and \"..\" are not path pieces",
                  "servePublication", request.path);
  }
  const std::string bucket = pieces.size() > 1 ? pieces[1] : "";
  Request inner;
  inner.method = request.method;
  inner.host = request.host;
  inner.protocol = request.protocol;
  inner.remoteAddress = request.remoteAddress;
  inner.isTls = request.isTls;
  inner.blocking = request.blocking;
  inner.clientGone = request.clientGone;
  inner.requestId = request.requestId;
  inner.contentLength = 0;
  // Built piece by piece, so no decoded "?", "#" or "%" can change what is asked for.
  if (pieces.size() > 2) {
    for (size_t i = 1; i < pieces.size(); ++i) {
      inner.path += "/" + pieces[i];
      inner.rawPath += "/" + escapePiece(pieces[i]);
    }
  } else {
    inner.path = "/" + bucket;
    inner.rawPath = "/" + escapePiece(bucket);
    for (const char* name : {"delimiter", "marker", "prefix"}) {
      if (const std::string& value = request.query.first(name); !value.empty()) {
        inner.query[name] = {value};
      }
    }
  }
  inner.target = inner.rawPath;
  // Nothing to read: the stateless reader of nothing serves every request at once.
  static EmptyBodyReader noBody;
  inner.body = &noBody;
  return inner;
}

}  // namespace hollin::s3
