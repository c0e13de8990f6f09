/*
 * Turns byte counts and paths into the text of the progress display. progressBar scales a count to
 * a bar length and formatObjectLabel reduces a path to a short label; formatProgressLine joins a
 * label and a bar into one line of fixed width. No state is kept between calls, so a redraw passes
 * in the full position each time.
 */
#include "client/progress.h"

#include <algorithm>

#include "client/copy_progress.h"
#include "util/format.h"

namespace hollin::client {

std::string formatProgressLine(std::string_view label, int64_t barLength) {
  label = label.substr(0, std::min(label.size(), kProgressWidth));
  const size_t bar =
      static_cast<size_t>(std::clamp<int64_t>(barLength, 0, static_cast<int64_t>(kProgressWidth)));
  std::string field(kProgressWidth, ' ');
  field.replace((kProgressWidth - label.size()) / 2, label.size(), label);
  std::string line = "|\x1b[7m";
  line += field.substr(0, bar);
  line += "\x1b[0m";
  line += field.substr(bar);
  line += "|\n";
  return line;
}

std::string formatObjectLabel(std::string_view path, int64_t position, int64_t size) {
  std::string_view name = path;
  while (!name.empty() && name.back() == '/') {
    name.remove_suffix(1);
  }
  // Tests path, not name, because stripping slashes may have emptied name: "" gives ".", "///"
  // gives "/", and "a/b/" gives "b".
  if (path.empty()) {
    name = ".";
  } else if (name.empty()) {
    name = "/";
  } else if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  const std::string sizes = size < 0 ? util::formatSize(position)
                                     : util::formatSize(position) + " / " + util::formatSize(size);
  // With sizes of 17 bytes room is 57: a longer name keeps 54 bytes plus "...", and with the
  // joining blank the label is 75 bytes.
  const int64_t room = 74 - static_cast<int64_t>(sizes.size());
  std::string shown(name);
  if (static_cast<int64_t>(shown.size()) > room) {
    shown = room <= 3 ? "..." : shown.substr(0, static_cast<size_t>(room - 3)) + "...";
  }
  return shown + " " + sizes;
}

int64_t progressBar(int64_t done, int64_t total) {
  if (total <= 0) {
    return 0;
  }
  const auto width = static_cast<int64_t>(kProgressWidth);
  // In 128 bits, so the product cannot overflow for any object size.
  const auto bar = static_cast<__int128>(done) * width / total;
  return static_cast<int64_t>(std::clamp<__int128>(bar, 0, width));
}

std::string drawUploadProgress(bool done, std::string_view path, int64_t position, int64_t size) {
  // The copy's display with one object line and a total of one.
  CopyDisplay display(2);
  const ClientCopyUpdate update{std::string(path), size, position};
  return display.updateCopyProgress(done ? 1 : 0, 1, &update, 0);
}

}  // namespace hollin::client
