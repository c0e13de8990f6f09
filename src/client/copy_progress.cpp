/*
 * Keeps the whole redraw in one string: a cursor movement followed by lines of equal byte length.
 * Each update overwrites its line at a computed offset, so the caller can write the returned
 * buffer as it is.
 */
#include "client/copy_progress.h"

#include <algorithm>

#include "client/progress.h"
#include "util/format.h"

namespace hollin::client {

CopyDisplay::CopyDisplay(int lines) : lines_(std::max(lines, 1)) {
  // This escape moves the cursor up that many lines, to the first column. For 5 lines, 5 * 88 =
  // 440 bytes of line space follow it.
  buffer_ = util::formatText("\x1b[%dF", static_cast<int64_t>(lines_));
  start_ = buffer_.size();
  buffer_.resize(start_ + kProgressLineBytes * static_cast<size_t>(lines_));
  for (int line = 0; line < lines_; ++line) {
    updateCopyProgressMessage("", start_ + kProgressLineBytes * static_cast<size_t>(line), 0);
  }
}

void CopyDisplay::updateCopyProgressMessage(std::string_view label, size_t offset,
                                            int64_t barLength) {
  const std::string line = formatProgressLine(label, barLength);
  // The new line must be exactly kProgressLineBytes long; any other length would shift every line
  // after it.
  buffer_.replace(offset, kProgressLineBytes, line);
}

const std::string& CopyDisplay::updateCopyProgress(int64_t done, int64_t total,
                                                   const ClientCopyUpdate* update, int slot) {
  updateCopyProgressMessage(util::formatText("%d / %d", done, total), start_,
                            progressBar(done, total));
  if (update != nullptr && slot >= 0 && slot + 1 < lines_) {
    updateCopyProgressMessage(formatObjectLabel(update->fullPath, update->position, update->size),
                              start_ + kProgressLineBytes * static_cast<size_t>(slot + 1),
                              progressBar(update->position, update->size));
  }
  return buffer_;
}

std::string_view CopyDisplay::drawnLines() const {
  return std::string_view(buffer_).substr(start_);
}

}  // namespace hollin::client
