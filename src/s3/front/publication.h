// Website publications: unauthenticated reads of published folders, and of a read-only S3
// view beside them (the S3 area, "<root>/s3/<bucket>/..."), which the front door serves as the
// publication's account. Safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/larder_access.h"
#include "s3/answers/s3_errors.h"
#include "s3/answers/server_writer.h"
#include "s3/http_types.h"
#include "s3/larder.h"

namespace hollin::s3 {

// A request a live publication takes.
struct PublishedPath {
  std::shared_ptr<const accounts::Publication> publication;
  // The path's pieces within the publication's root ("index.html" for the root itself).
  std::vector<std::string> pieces;
  bool s3Area = false;  // the first piece is "s3"
};

// The publication that takes the request, if any: a GET or HEAD whose path lies below the root
// of a live publication (or of the one at "/"); its S3 area only for the publication's bucket,
// when it names one.
std::optional<PublishedPath> findPublishedPath(const Larder& larder, const Request& request);

// Answers a page of the publication's web folder: the file (never outside the folder, never
// a file of the store), or an HTML page saying it was not found; the body only for a GET.
void servePublishedPage(const Larder& larder, ServerWriter& out, const PublishedPath& published,
                        bool isGet);

// The request of the S3 area: a listing of the bucket (delimiter, marker and prefix kept) or a
// read of an object, built piece by piece from the published path, with a body of nothing and
// the outer request's id. Fails with AccessDenied for a "." or ".." piece.
S3Result<Request> buildPublishedS3Request(const Request& request, const PublishedPath& published);

// Whether the first 16 bytes of the file hold anything but tabs, line ends and printable
// ASCII; undecided is the answer for a shorter file. Reads with pread, so the offset stays.
bool determineBinaryFile(int fd, bool undecided);

}  // namespace hollin::s3
