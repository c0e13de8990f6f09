// Sends TLS application data straight from OpenSSL to the socket, past the stream's memory
// buffers: one copy and one system call per record instead of the stream's per-record
// round trips. Internal to http/.
#pragma once

#include <functional>
#include <span>

#include "util/error.h"

struct ssl_st;

namespace hollin::http {

// Writes all of `data` as application records of the connection `ssl` to the non-blocking
// socket `fd`. Only while the stream has nothing of its own waiting to be sent (between whole
// writes) and nothing reads the connection. `waitWritable` waits until the socket takes more,
// returning false when it never will (time-out, close). The stream's own buffers are back in
// place on return.
Status writeTlsDirect(ssl_st* ssl, int fd, std::span<const char> data,
                      const std::function<bool()>& waitWritable);

// Writes of `data` what the socket takes now, without waiting; returns the bytes whose records
// went out whole and sets `stalled` when the socket took no more. OpenSSL then keeps the
// record it began (at most 16 KiB of plain text, the first bytes after those returned): the
// next call must offer at least those bytes again, from any buffer with the same content.
Result<size_t> writeTlsAvailable(ssl_st* ssl, int fd, std::span<const char> data, bool& stalled);

}  // namespace hollin::http
