/*
 * Keeps headers as a flat list scanned from the front, hands out query values by reference, and
 * gives response writers a buffered way to send a file. Names are compared without case at each
 * lookup and stored as given. The file sender passes its bytes to the virtual write(), so they
 * take the same way out as other body data.
 */
#include "s3/http_types.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <vector>

#include "util/strings.h"

namespace hollin::s3 {

void runBlocking(const Request& request, const std::function<void()>& work) {
  if (request.blocking != nullptr) {
    request.blocking->run(work);
  } else {
    work();
  }
}

const std::string& QueryMap::first(std::string_view key) const {
  // The result is a reference, so the empty answer must outlive the call; a key without values
  // shares it with a missing key.
  static const std::string kNone;
  auto it = find(key);
  return it == end() || it->second.empty() ? kNone : it->second.front();
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  if (entries_.capacity() == 0) {
    entries_.reserve(16);  // room for a usual request's or answer's headers at once
  }
  entries_.emplace_back(std::string(name), std::string(value));
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  const auto matches = [&](const Entry& e) { return util::equalsIgnoreCase(e.first, name); };
  const auto first = std::ranges::find_if(entries_, matches);
  if (first == entries_.end()) {
    add(name, value);
    return;
  }
  first->second.assign(value);
  // The search starts after the first match, which now holds the new value and would otherwise be
  // erased too.
  entries_.erase(std::remove_if(first + 1, entries_.end(), matches), entries_.end());
}

void HeaderMap::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return util::equalsIgnoreCase(e.first, name); });
}

std::string_view HeaderMap::get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (util::equalsIgnoreCase(key, name)) {
      return value;
    }
  }
  return {};
}

std::vector<std::string> HeaderMap::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : entries_) {
    if (util::equalsIgnoreCase(key, name)) {
      out.push_back(value);
    }
  }
  return out;
}

bool HeaderMap::contains(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (util::equalsIgnoreCase(entry.first, name)) {
      return true;
    }
  }
  return false;
}

Result<int64_t> ResponseWriter::sendFile(int fd, int64_t offset, int64_t length) {
  // Holds at most 1 MiB, so 2.5 MiB takes at least three rounds. length must not be negative, as
  // the cast would make it huge.
  std::vector<char> buffer(static_cast<size_t>(std::min<int64_t>(length, 1 << 20)));
  int64_t sent = 0;
  while (sent < length) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length - sent, buffer.size()));
    // pread takes its own offset and leaves the descriptor's position alone, so a short read
    // simply continues at offset + sent.
    const ssize_t got = ::pread(fd, buffer.data(), want, offset + sent);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errorFromErrno(errno, "read object file"));
    }
    if (got == 0) {
      return fail("object file ended early");
    }
    auto wrote = write(std::span<const char>(buffer.data(), static_cast<size_t>(got)));
    if (!wrote) {
      return std::unexpected(wrote.error());
    }
    sent += got;
  }
  return sent;
}

}  // namespace hollin::s3
