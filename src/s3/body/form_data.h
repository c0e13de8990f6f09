// A streaming reader of multipart/form-data bodies (browser form uploads): each part's
// headers, then its content read in pieces, so a file part never has to fit in memory. One
// per request task.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/reader.h"

namespace hollin::s3 {

// The boundary named by a "multipart/form-data; boundary=..." Content-Type, or nothing when
// the type is another or the boundary is missing or longer than 70 characters.
std::optional<std::string> formDataBoundary(std::string_view contentType);

// One part's headers: the name and file name of its Content-Disposition, its Content-Type.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // set for file parts, possibly empty
  std::string contentType;
};

class FormDataReader {
 public:
  // Parts of the source's body, delimited by "--" + boundary. The source is not owned.
  FormDataReader(util::Reader& source, std::string_view boundary);

  // Reads on from another reader of the same bytes (one that also logs them, say).
  void setSource(util::Reader& source) { source_ = &source; }

  // Skips what is left of the current part and returns the next part's headers; nothing after
  // the closing delimiter. Fails (EINVAL) for a body that is not well-formed, or with the
  // source's failure.
  Result<std::optional<FormPart>> nextPart();

  // Content of the current part; 0 at its end. Fails (EINVAL) when the body ends before the
  // part's delimiter.
  Result<size_t> read(std::span<char> buf);

  // The rest of the current part as text; fails (E2BIG) past limit bytes.
  Result<std::string> readAll(size_t limit);

 private:
  enum class State { Preamble, Headers, Content, PartEnded, Finished };

  // Reads more of the source behind the unread bytes; false at the source's end.
  Result<bool> fill();
  // After a delimiter: "--" ends the body, else optional blanks and a line end.
  Result<bool> afterDelimiter();
  Result<FormPart> readHeaders();

  util::Reader* source_;
  std::string delimiter_;  // CRLF "--" boundary
  std::vector<char> buffer_;
  size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  size_t end_ = 0;
  bool sourceEnded_ = false;
  State state_ = State::Preamble;
};

}  // namespace hollin::s3
