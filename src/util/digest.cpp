#include "util/digest.h"

#include <algorithm>
#include <climits>
#include <new>

#include <isa-l/crc.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "util/base64.h"
#include "util/crc64_nvme.h"
#include "util/hex.h"
#include "util/strings.h"

namespace hollin::util {
namespace {

// Fetched once for the process: a fetch takes a lock and a lookup in the provider tables,
// which the implicit EVP_sha256() and friends would repeat on every digest.
struct FetchedDigests {
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
};

const FetchedDigests& fetched() {
  // Never freed: they are used until the process ends.
  static const FetchedDigests digests;
  return digests;
}

void check(int ok) {
  if (ok != 1) {
    throw std::bad_alloc();
  }
}

class EvpHasher final : public Hasher {
 public:
  EvpHasher(std::string_view name, const EVP_MD* md) : name_(name), ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) {
      throw std::bad_alloc();
    }
    check(EVP_DigestInit_ex2(ctx_, md, nullptr));
  }
  EvpHasher(const EvpHasher&) = delete;
  EvpHasher& operator=(const EvpHasher&) = delete;
  ~EvpHasher() override { EVP_MD_CTX_free(ctx_); }

  std::string_view algorithm() const override { return name_; }
  size_t size() const override { return static_cast<size_t>(EVP_MD_CTX_get_size(ctx_)); }
  void update(std::span<const uint8_t> bytes) override {
    check(EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()));
  }
  Bytes sum() const override {
    // Finish a copy so the running state can take more bytes.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    if (copy == nullptr) {
      throw std::bad_alloc();
    }
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    int ok = EVP_MD_CTX_copy_ex(copy, ctx_);
    if (ok == 1) {
      ok = EVP_DigestFinal_ex(copy, out.data(), &length);
    }
    EVP_MD_CTX_free(copy);
    check(ok);
    out.resize(length);
    return out;
  }
  void reset() override { check(EVP_DigestInit_ex2(ctx_, nullptr, nullptr)); }

 private:
  std::string_view name_;
  EVP_MD_CTX* ctx_;
};

template <class Uint>
Bytes bigEndian(Uint value) {
  Bytes out(sizeof(Uint));
  for (size_t i = 0; i < sizeof(Uint); ++i) {
    out[sizeof(Uint) - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
  }
  return out;
}

// ISA-L's gzip CRC inverts on the way in and out itself, so chaining starts from 0.
class Crc32Hasher final : public Hasher {
 public:
  std::string_view algorithm() const override { return "crc32"; }
  size_t size() const override { return 4; }
  void update(std::span<const uint8_t> bytes) override {
    crc_ = crc32_gzip_refl(crc_, bytes.data(), bytes.size());
  }
  Bytes sum() const override { return bigEndian(crc_); }
  void reset() override { crc_ = 0; }

 private:
  uint32_t crc_ = 0;
};

// ISA-L's iSCSI CRC applies neither inversion: the running value starts at all ones and the
// sum is its complement.
class Crc32cHasher final : public Hasher {
 public:
  std::string_view algorithm() const override { return "crc32c"; }
  size_t size() const override { return 4; }
  void update(std::span<const uint8_t> bytes) override {
    // Its length is an int: feed large spans in pieces.
    constexpr size_t kMaxPiece = size_t{1} << 30;
    while (!bytes.empty()) {
      size_t piece = std::min(bytes.size(), kMaxPiece);
      crc_ = crc32_iscsi(const_cast<unsigned char*>(bytes.data()), static_cast<int>(piece), crc_);
      bytes = bytes.subspan(piece);
    }
  }
  Bytes sum() const override { return bigEndian(static_cast<uint32_t>(~crc_)); }
  void reset() override { crc_ = 0xffffffffu; }

 private:
  uint32_t crc_ = 0xffffffffu;
};

class Crc64NvmeHasher final : public Hasher {
 public:
  std::string_view algorithm() const override { return "crc64nvme"; }
  size_t size() const override { return 8; }
  void update(std::span<const uint8_t> bytes) override { crc_ = crc64Nvme(crc_, bytes); }
  Bytes sum() const override { return bigEndian(crc_); }
  void reset() override { crc_ = 0; }

 private:
  uint64_t crc_ = 0;
};

std::unique_ptr<Hasher> makeEvp(std::string_view name, const EVP_MD* md) {
  if (md == nullptr) {
    return nullptr;  // not offered by the loaded providers (MD5 in FIPS mode)
  }
  return std::make_unique<EvpHasher>(name, md);
}

// One HMAC context per thread and digest, keyed anew for each use: the one-shot HMAC()
// would fetch the MAC and build a context every time, which costs more than the hashing of
// a signature's few hundred bytes.
class MacContext {
 public:
  explicit MacContext(const char* digest) {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);  // kept until exit
    ctx_ = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    if (ctx_ == nullptr) {
      throw std::bad_alloc();
    }
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    check(EVP_MAC_CTX_set_params(ctx_, params));
  }
  ~MacContext() { EVP_MAC_CTX_free(ctx_); }
  MacContext(const MacContext&) = delete;
  MacContext& operator=(const MacContext&) = delete;

  Bytes sign(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    // A null key would mean "the previous key" to EVP_MAC_init.
    static const uint8_t kNoKey = 0;
    check(EVP_MAC_init(ctx_, key.empty() ? &kNoKey : key.data(), key.size(), nullptr));
    check(EVP_MAC_update(ctx_, data.data(), data.size()));
    Bytes out(EVP_MAX_MD_SIZE);
    size_t length = 0;
    check(EVP_MAC_final(ctx_, out.data(), &length, out.size()));
    out.resize(length);
    return out;
  }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

}  // namespace

std::unique_ptr<Hasher> createHasher(std::string_view name) {
  std::string lower = toLower(name);
  if (lower == "md5") {
    return makeEvp("md5", fetched().md5);
  }
  if (lower == "sha1") {
    return makeEvp("sha1", fetched().sha1);
  }
  if (lower == "sha256") {
    return makeEvp("sha256", fetched().sha256);
  }
  if (lower == "sha512") {
    return makeEvp("sha512", fetched().sha512);
  }
  if (lower == "crc32") {
    return std::make_unique<Crc32Hasher>();
  }
  if (lower == "crc32c") {
    return std::make_unique<Crc32cHasher>();
  }
  if (lower == "crc64nvme") {
    return std::make_unique<Crc64NvmeHasher>();
  }
  return nullptr;
}

std::string getHashSumHex(const Hasher& hasher) { return encodeHex(hasher.sum()); }

std::string getHashSumBase64(const Hasher& hasher) { return encodeBase64(hasher.sum()); }

std::string getSha256HexString(std::string_view bytes) {
  // One context per thread: EVP_Digest would allocate and free one on every call.
  struct Context {
    Context() : ctx(EVP_MD_CTX_new()) { check(ctx != nullptr); }
    ~Context() { EVP_MD_CTX_free(ctx); }
    EVP_MD_CTX* ctx;
  };
  thread_local Context context;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  check(EVP_DigestInit_ex2(context.ctx, fetched().sha256, nullptr));
  check(EVP_DigestUpdate(context.ctx, bytes.data(), bytes.size()));
  check(EVP_DigestFinal_ex(context.ctx, out, &length));
  return encodeHex(std::span<const uint8_t>(out, length));
}

std::string getMd5SumFromHexToHex(std::string_view hexText) {
  if (hexText.empty()) {
    return {};
  }
  std::optional<Bytes> bytes = decodeHex(hexText);
  std::unique_ptr<Hasher> md5 = createHasher("md5");
  if (!bytes || !md5) {
    return {};
  }
  md5->update(*bytes);
  return getHashSumHex(*md5);
}

Bytes hmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  thread_local MacContext context("SHA1");
  return context.sign(key, data);
}

Bytes hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  thread_local MacContext context("SHA256");
  return context.sign(key, data);
}

bool constantTimeEquals(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace hollin::util
