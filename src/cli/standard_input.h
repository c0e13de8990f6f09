// The request-body source of a normal run: standard input, but only when it is a named pipe.
// Call once, from the main thread.
#pragma once

#include <istream>
#include <memory>

namespace hollin::cli {

// A stream reading `fd` (not closed by the stream) when fstat reports a FIFO; nullptr for a
// terminal, a regular file, a device or a closed descriptor.
std::unique_ptr<std::istream> openInputIfNamedPipe(int fd);

}  // namespace hollin::cli
