#include "client/copy_workers.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <vector>

#include "client/copy_keys.h"
#include "client/s3_client.h"
#include "client/s3_translate.h"
#include "util/digest.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::client {
namespace {

constexpr int64_t kMaxParts = 10000;

class SpanReader final : public util::Reader {
 public:
  explicit SpanReader(std::span<const char> data) : data_(data) {}
  Result<size_t> read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.data(), n, buf.data());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const char> data_;
};

// A content MD5 as single-part ETags carry it: 32 hex digits.
bool isPlainMd5(std::string_view etag) {
  return etag.size() == 32 && std::ranges::all_of(etag, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Result<ClientAnswer> sendTo(const CopyEndpoint& side, const util::ParamsMap& params,
                            int64_t bodySize, util::Reader* body, std::ostream* out,
                            const AnswerHeadCallback& onHead = {}) {
  auto request = buildS3ClientRequest(*side.larder, side.address, side.access, side.secret, params,
                                      bodySize, body);
  if (!request) {
    return std::unexpected(request.error());
  }
  return sendClientRequest(*side.larder, side.httpClient, *request, out, false, onHead);
}

// Objects the copy leaves alone, and why; nothing for an object to copy.
std::string skipReason(const CopyEntry& entry, const CopyPaths& paths, const CopyJob& job) {
  if (entry.key.ends_with('/')) {
    return util::formatText("Skipped \"%s\": a folder, not an object", entry.key);
  }
  const std::string_view dstKey = std::string_view(paths.dstPath).substr(job.dstBucket.size() + 1);
  if (!isRepresentableKey(entry.key) || !isRepresentableKey(dstKey)) {
    return util::formatText("Not copied \"%s\": the key cannot be represented at the destination",
                            entry.key);
  }
  return {};
}

// After a source answered 404 for a listed key: true when the listing still names the key,
// so there is no object behind it (an empty folder of a folder store) rather than an object
// that went away since the listing.
bool isListedWithoutObject(const CopyEndpoint& src, const std::string& bucket,
                           const std::string& key, const Error& failure) {
  if (!failure.message.starts_with("Error 404 ")) {
    return false;
  }
  // The key itself sorts first among the keys it prefixes.
  const util::ParamsMap params{
      {"cmd", "ListObjectsV2"}, {"path", bucket}, {"prefix", key}, {"max-keys", "1"}};
  std::ostringstream body;
  auto listed = sendTo(src, params, 0, nullptr, &body);
  if (!listed || listed->status >= 300) {
    return false;
  }
  return xmlElementText(body.str(), "Key") == key;
}

std::string folderNotice(const CopyEntry& entry) {
  return util::formatText("Skipped \"%s\": no object behind the key (an empty folder)", entry.key);
}

// Runs one worker's loop, and reports how it ended in its slot whatever happens.
template <class PerObject>
void runWorker(const CopyJob& job, int slot, PerObject&& perObject) {
  Error ending = endMarker();
  try {
    while (!job.stop->load()) {
      const CopyEntry* entry = job.queue->take();
      if (entry == nullptr) {
        break;
      }
      const ClientCopyUpdate update{entry->key, entry->size, 0};
      job.moles->Mole(slot, &update, nullptr);
      if (Status done = perObject(*entry); !done) {
        ending = done.error();
        break;
      }
    }
  } catch (const std::exception& e) {
    ending = Error{0, util::formatText("copy worker failed: %s", e.what())};
  } catch (...) {
    ending = Error{0, "copy worker failed"};
  }
  job.moles->Mole(slot, nullptr, &ending);
}

// Counts an object that will not be copied and tells the user why.
void reportSkipped(const CopyJob& job, std::string reason, bool counts) {
  if (counts) {
    job.notCopied->fetch_add(1);
  }
  job.moles->Increment();
  job.moles->report({}, std::move(reason));
}

void reportCopied(const CopyJob& job, std::string_view path, int64_t size) {
  job.moles->Increment();
  job.moles->report(util::formatText("%s (%s)", path, util::formatSize(size)), {});
}

// Receives one downloaded object and uploads it as it arrives: one PutObject for objects up
// to 5 MiB, else a multipart upload sending each part as soon as the buffer holds it. The
// buffer is reused for every object of the worker.
class ClientContentStream final : public std::streambuf {
 public:
  ClientContentStream(const CopyJob& job, int channel)
      : job_(job), channel_(channel), md5_(util::createHasher("md5")) {}

  void Reset(std::string dstPath, std::string srcPath) {
    dstPath_ = std::move(dstPath);
    srcPath_ = std::move(srcPath);
    contentLength_ = -1;
    bytesWritten_ = 0;
    writePos_ = 0;
    nParts_ = 0;
    completed_ = false;
    uploadId_.clear();
    partEtags_.clear();
    failure_.reset();
    sourceEtag_.clear();
    singleMd5_.clear();
    wholeMd5_.reset();
    checksum_.reset();
    checksumWanted_.clear();
    md5_->reset();
  }

  // The download's answer head: its length, and the digests to check the bytes against.
  void takeHead(int status, const s3::HeaderMap& headers) {
    if (status >= 300) {
      return;
    }
    contentLength_ = util::parseDecimal(headers.get("Content-Length")).value_or(-1);
    sourceEtag_ = std::string(util::trimQuotes(headers.get("ETag")));
    if (isPlainMd5(sourceEtag_) && contentLength_ > kCopyPartSize) {
      wholeMd5_ = util::createHasher("md5");
    }
    const bool composite = util::toUpper(headers.get("x-amz-checksum-type")) == "COMPOSITE";
    for (const char* algorithm : {"crc64nvme", "crc32c", "crc32", "sha256", "sha1"}) {
      const std::string value(headers.get(std::string("x-amz-checksum-") + algorithm));
      if (!value.empty() && !composite && value.find('-') == std::string::npos) {
        checksum_ = util::createHasher(algorithm);
        checksumWanted_ = value;
        checksumName_ = algorithm;
        break;
      }
    }
  }

  bool sawHead() const { return contentLength_ >= 0; }
  const std::optional<Error>& failure() const { return failure_; }

  // After the download: uploads what is left (an empty object is one empty PutObject) and
  // checks the bytes against the source's length and digests.
  Status Finish() {
    if (failure_) {
      return std::unexpected(*failure_);
    }
    if (contentLength_ < 0) {
      return fail("Copying objects with unknown Content-Length is not supported");
    }
    if (bytesWritten_ != contentLength_) {
      return fail(util::formatText("Copy of \"%s\" received %d of %d bytes", srcPath_,
                                   bytesWritten_, contentLength_));
    }
    if (!completed_) {
      if (Status flushed = Flush(); !flushed) {
        return flushed;
      }
    }
    return verify();
  }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    if (Status written = Write(std::span(data, static_cast<size_t>(count))); !written) {
      if (!failure_) {
        failure_ = written.error();
      }
      return 0;
    }
    return count;
  }

  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
      return traits_type::not_eof(ch);
    }
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }

 private:
  Status Write(std::span<const char> data) {
    if (job_.stop->load()) {
      return fail("copy stopped");
    }
    if (contentLength_ < 0) {
      return fail("Copying objects with unknown Content-Length is not supported");
    }
    if (bytesWritten_ + static_cast<int64_t>(data.size()) > contentLength_) {
      return fail(util::formatText("Copy of \"%s\" received more than its %d bytes", srcPath_,
                                   contentLength_));
    }
    const size_t capacity = static_cast<size_t>(
        contentLength_ > kCopyPartSize ? copyPartSize(contentLength_) : contentLength_);
    if (bufferSize_ < capacity) {
      // One part buffer for every object of the worker, grown only for objects so large
      // that 10,000 parts of 5 MiB would not hold them. Left uninitialised, so a worker
      // copying small objects only touches the pages it uses.
      bufferSize_ = std::max<size_t>(capacity, kCopyPartSize);
      buffer_.reset(new char[bufferSize_]);
    }
    while (!data.empty()) {
      const size_t n = std::min(data.size(), capacity - writePos_);
      std::copy_n(data.data(), n, buffer_.get() + writePos_);
      const auto piece = util::asBytes(std::string_view(data.data(), n));
      md5_->update(piece);
      if (wholeMd5_) {
        wholeMd5_->update(piece);
      }
      if (checksum_) {
        checksum_->update(piece);
      }
      writePos_ += n;
      bytesWritten_ += static_cast<int64_t>(n);
      data = data.subspan(n);
      if (writePos_ == capacity || bytesWritten_ == contentLength_) {
        if (Status flushed = Flush(); !flushed) {
          return flushed;
        }
      }
    }
    const ClientCopyUpdate update{srcPath_, contentLength_, bytesWritten_};
    job_.moles->Mole(channel_, &update, nullptr);
    return {};
  }

  util::ParamsMap paramsFor(std::string_view cmd) const {
    return util::ParamsMap{{"cmd", std::string(cmd)}, {"path", dstPath_}};
  }

  // Sends what the buffer holds: the whole object, or the next part.
  Status Flush() {
    Status sent = sendBuffer();
    if (!sent && !uploadId_.empty()) {
      // Best effort, so no half-done upload keeps its parts at the destination.
      util::ParamsMap params = paramsFor("AbortMultipartUpload");
      params["upload-id"] = uploadId_;
      (void)sendTo(job_.dst, params, 0, nullptr, nullptr);
      uploadId_.clear();
    }
    md5_->reset();
    writePos_ = 0;
    ++nParts_;
    return sent;
  }

  Status sendBuffer() {
    const std::string md5 = util::getHashSumBase64(*md5_);
    const std::string md5Hex = util::getHashSumHex(*md5_);
    if (contentLength_ <= kCopyPartSize) {
      util::ParamsMap params = paramsFor("PutObject");
      params["md5"] = md5;
      singleMd5_ = md5Hex;
      SpanReader body(std::span<const char>(buffer_.get(), writePos_));
      auto put = sendTo(job_.dst, params, static_cast<int64_t>(writePos_), &body, nullptr);
      if (!put) {
        return std::unexpected(put.error());
      }
      completed_ = true;
      return {};
    }
    if (uploadId_.empty()) {
      std::ostringstream created;
      auto create = sendTo(job_.dst, paramsFor("CreateMultipartUpload"), 0, nullptr, &created);
      if (!create) {
        return std::unexpected(create.error());
      }
      uploadId_ = xmlElementText(created.str(), "UploadId");
      if (uploadId_.empty()) {
        return fail("CreateMultipartUpload answered no UploadId");
      }
    }
    util::ParamsMap params = paramsFor("UploadPart");
    params["upload-id"] = uploadId_;
    params["part-number"] = std::to_string(partEtags_.size() + 1);
    params["md5"] = md5;
    SpanReader body(std::span<const char>(buffer_.get(), writePos_));
    auto part = sendTo(job_.dst, params, static_cast<int64_t>(writePos_), &body, nullptr);
    if (!part) {
      return std::unexpected(part.error());
    }
    const std::string etag(util::trimQuotes(part->headers.get("ETag")));
    partEtags_.push_back(etag.empty() ? md5Hex : etag);
    if (bytesWritten_ < contentLength_) {
      return {};
    }
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CompleteMultipartUpload>";
    for (size_t i = 0; i < partEtags_.size(); ++i) {
      xml += util::formatText("\n<Part><PartNumber>%d</PartNumber><ETag>\"%s\"</ETag></Part>",
                              static_cast<int64_t>(i + 1), partEtags_[i]);
    }
    xml += "\n</CompleteMultipartUpload>";
    util::ParamsMap complete = paramsFor("CompleteMultipartUpload");
    complete["upload-id"] = uploadId_;
    SpanReader completeBody(xml);
    std::ostringstream completed;
    auto done =
        sendTo(job_.dst, complete, static_cast<int64_t>(xml.size()), &completeBody, &completed);
    if (!done) {
      return std::unexpected(done.error());
    }
    if (Status ok = checkNotErrorDocument(completed.str()); !ok) {
      return ok;
    }
    uploadId_.clear();
    completed_ = true;
    return {};
  }

  // The bytes that arrived against the source's content MD5 and checksum, where it gave them.
  Status verify() const {
    if (isPlainMd5(sourceEtag_)) {
      const std::string got = wholeMd5_ ? util::getHashSumHex(*wholeMd5_) : singleMd5_;
      if (!got.empty() && util::toLower(sourceEtag_) != got) {
        return fail(util::formatText(
            "Copy of \"%s\" does not match its source: MD5 %s, the source's ETag is %s", srcPath_,
            got, sourceEtag_));
      }
    }
    if (checksum_) {
      const std::string got = util::getHashSumBase64(*checksum_);
      if (got != checksumWanted_) {
        return fail(
            util::formatText("Copy of \"%s\" does not match its source: %s %s, the source's is %s",
                             srcPath_, checksumName_, got, checksumWanted_));
      }
    }
    return {};
  }

  const CopyJob& job_;
  int channel_;
  std::unique_ptr<char[]> buffer_;
  size_t bufferSize_ = 0;
  std::unique_ptr<util::Hasher> md5_;
  std::unique_ptr<util::Hasher> wholeMd5_;
  std::unique_ptr<util::Hasher> checksum_;
  std::string checksumWanted_;
  std::string checksumName_;
  std::string sourceEtag_;
  std::string singleMd5_;
  std::string dstPath_;
  std::string srcPath_;
  std::string uploadId_;
  std::vector<std::string> partEtags_;
  std::optional<Error> failure_;
  int64_t contentLength_ = -1;
  int64_t bytesWritten_ = 0;
  size_t writePos_ = 0;
  int nParts_ = 0;
  bool completed_ = false;
};

}  // namespace

int64_t copyPartSize(int64_t size) {
  return std::max(kCopyPartSize, (size + kMaxParts - 1) / kMaxParts);
}

void clientCopyObjectsFromQueue(const CopyJob& job, int slot) {
  runWorker(job, slot, [&](const CopyEntry& entry) -> Status {
    auto paths = determineCopyKeys(job.dstBucket, job.dstPrefix, job.srcBucket, job.srcPrefix,
                                   job.isSingleObject, entry.key);
    if (!paths || paths->dstPath.empty() || paths->srcPath.empty()) {
      return fail("Could not determine source and destination");
    }
    if (std::string reason = skipReason(entry, *paths, job); !reason.empty()) {
      reportSkipped(job, std::move(reason), !entry.key.ends_with('/'));
      return {};
    }
    util::ParamsMap params{
        {"cmd", "CopyObject"}, {"path", paths->dstPath}, {"source", paths->srcPath}};
    std::ostringstream result;
    auto copied = sendTo(job.dst, params, 0, nullptr, &result);
    if (!copied) {
      if (isListedWithoutObject(job.src, job.srcBucket, entry.key, copied.error())) {
        reportSkipped(job, folderNotice(entry), false);
        return {};
      }
      return std::unexpected(copied.error());
    }
    if (Status ok = checkNotErrorDocument(result.str()); !ok) {
      return ok;
    }
    const std::string etag(util::trimQuotes(xmlElementText(result.str(), "ETag")));
    if (isPlainMd5(entry.etag) && isPlainMd5(etag) &&
        util::toLower(etag) != util::toLower(entry.etag)) {
      return fail(
          util::formatText("Copy of \"%s\" does not match its source: ETag %s, the source's is %s",
                           paths->srcPath, etag, entry.etag));
    }
    const ClientCopyUpdate update{entry.key, entry.size, entry.size};
    job.moles->Mole(slot, &update, nullptr);
    reportCopied(job, paths->dstPath, entry.size);
    return {};
  });
}

void clientTransferObjectsFromQueue(const CopyJob& job, int slot) {
  ClientContentStream content(job, slot);
  std::ostream out(&content);
  runWorker(job, slot, [&](const CopyEntry& entry) -> Status {
    auto paths = determineCopyKeys(job.dstBucket, job.dstPrefix, job.srcBucket, job.srcPrefix,
                                   job.isSingleObject, entry.key);
    if (!paths || paths->dstPath.empty() || paths->srcPath.empty()) {
      return fail(util::formatText("Failed to determine source and destination for object \"%s\"",
                                   entry.key));
    }
    if (std::string reason = skipReason(entry, *paths, job); !reason.empty()) {
      reportSkipped(job, std::move(reason), !entry.key.ends_with('/'));
      return {};
    }
    content.Reset(paths->dstPath, paths->srcPath);
    out.clear();
    util::ParamsMap params{{"cmd", "GetObject"}, {"path", paths->srcPath}};
    auto got = sendTo(
        job.src, params, 0, nullptr, &out,
        [&](int status, const s3::HeaderMap& headers) { content.takeHead(status, headers); });
    if (content.failure()) {
      return std::unexpected(*content.failure());
    }
    if (!got) {
      if (isListedWithoutObject(job.src, job.srcBucket, entry.key, got.error())) {
        reportSkipped(job, folderNotice(entry), false);
        return {};
      }
      return std::unexpected(got.error());
    }
    if (got->status >= 300) {
      return std::unexpected(readErrorFromXmlBuffer(got->status, "").error());
    }
    if (!content.sawHead()) {
      content.takeHead(got->status, got->headers);
    }
    if (Status finished = content.Finish(); !finished) {
      return finished;
    }
    reportCopied(job, paths->dstPath, entry.size);
    return {};
  });
}

}  // namespace hollin::client
