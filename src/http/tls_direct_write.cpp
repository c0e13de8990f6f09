#include "http/tls_direct_write.h"

#include <cerrno>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "util/format.h"

namespace hollin::http {
namespace {

// Puts a socket BIO in place of the connection's write BIO for the lifetime of the guard.
class SocketWriteBio {
 public:
  SocketWriteBio(SSL* ssl, int fd) : ssl_(ssl), kept_(SSL_get_wbio(ssl)) {
    BIO* socket = BIO_new_socket(fd, BIO_NOCLOSE);
    if (socket == nullptr || kept_ == nullptr || BIO_up_ref(kept_) != 1) {
      BIO_free(socket);
      kept_ = nullptr;
      return;
    }
    SSL_set0_wbio(ssl_, socket);  // drops the connection's reference to the kept BIO
  }
  ~SocketWriteBio() {
    if (kept_ != nullptr) {
      SSL_set0_wbio(ssl_, kept_);  // hands our reference back; frees the socket BIO
    }
  }
  SocketWriteBio(const SocketWriteBio&) = delete;
  SocketWriteBio& operator=(const SocketWriteBio&) = delete;

  bool ready() const { return kept_ != nullptr; }

 private:
  SSL* ssl_;
  BIO* kept_;
};

}  // namespace

Result<size_t> writeTlsAvailable(ssl_st* ssl, int fd, std::span<const char> data, bool& stalled) {
  stalled = false;
  // In place only while OpenSSL writes: whatever else uses the connection while the caller
  // waits (an HTTP/2 reader) finds the stream's own buffers.
  SocketWriteBio bio(ssl, fd);
  if (!bio.ready()) {
    return fail("TLS write: no socket BIO", ENOMEM);
  }
  size_t done = 0;
  while (done < data.size()) {
    ERR_clear_error();
    size_t written = 0;
    // The connection writes in partial mode: each call sends whole records.
    if (SSL_write_ex(ssl, data.data() + done, data.size() - done, &written) == 1) {
      done += written;
      continue;
    }
    const int reason = SSL_get_error(ssl, 0);
    if (reason == SSL_ERROR_WANT_WRITE) {
      stalled = true;
      return done;
    }
    const int err = reason == SSL_ERROR_SYSCALL && errno != 0 ? errno : EPIPE;
    return fail(util::formatText("TLS write failed (%d)", reason), err);
  }
  return done;
}

Status writeTlsDirect(ssl_st* ssl, int fd, std::span<const char> data,
                      const std::function<bool()>& waitWritable) {
  while (!data.empty()) {
    bool stalled = false;
    auto written = writeTlsAvailable(ssl, fd, data, stalled);
    if (!written) {
      return std::unexpected(written.error());
    }
    data = data.subspan(*written);
    // OpenSSL keeps the encrypted record; the retry offers the same bytes.
    if (stalled && !waitWritable()) {
      return fail("TLS write: the socket stopped taking data", ETIMEDOUT);
    }
  }
  return {};
}

}  // namespace hollin::http
