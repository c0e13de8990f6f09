// The live display of a server-to-server copy: line 0 counts the objects done, one line per
// worker shows its current object. The display buffer keeps every line, so a redraw rebuilds
// only what changed. Text builders only; the caller owns the terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hollin::client {

// The progress of one worker: the object's path, its size (-1 when not known) and the bytes
// done.
struct ClientCopyUpdate {
  std::string fullPath;
  int64_t size = 0;
  int64_t position = 0;
};

// Bytes of one drawn line: "|", ESC [7m, 77 characters with ESC [0m inside, "|", line feed.
inline constexpr size_t kProgressLineBytes = 88;

// The lines of a display with `lines` lines (line 0 and one per worker), drawn in place.
class CopyDisplay {
 public:
  explicit CopyDisplay(int lines);

  int lines() const { return lines_; }

  // Rebuilds line 0 from the counts and, with slot 0 or above, the slot's line (line slot + 1)
  // from its update. Returns the whole redraw: the cursor moved up to the first line, then
  // every line.
  const std::string& updateCopyProgress(int64_t done, int64_t total, const ClientCopyUpdate* update,
                                        int slot);

  // The lines as they stand, without the cursor movement.
  std::string_view drawnLines() const;

 private:
  // Writes the line at `offset` with its label centred and a bar of barLength characters.
  void updateCopyProgressMessage(std::string_view label, size_t offset, int64_t barLength);

  int lines_;
  std::string buffer_;  // the cursor movement, then lines_ lines of kProgressLineBytes
  size_t start_;        // where the lines begin in buffer_
};

}  // namespace hollin::client
