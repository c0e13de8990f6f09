#include "client/copy_workers.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <thread>
#include <vector>

#include "client/copy_keys.h"
#include "client/copy_uploads.h"
#include "client/s3_client.h"
#include "client/s3_translate.h"
#include "util/digest.h"
#include "util/format.h"
#include "util/reader.h"
#include "util/strings.h"

namespace hollin::client {
namespace {

constexpr int64_t kMaxParts = 10000;
constexpr int64_t kShowStep = 1024 * 1024;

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

// A listed key ending in "/" that holds nothing is a folder (a directory of a folder store,
// or S3's empty marker object): it is made anew at the destination, not read.
bool isFolderEntry(const CopyEntry& entry) { return entry.key.ends_with('/') && entry.size == 0; }

// The key below the destination bucket; empty for the bucket itself.
std::string_view destinationKey(const CopyPaths& paths, const CopyJob& job) {
  return std::string_view(paths.dstPath).substr(job.dstBucket.size() + 1);
}

// A folder key may end in one "/"; every other piece must be one a request path carries.
bool isRepresentable(std::string_view key) {
  if (key.ends_with('/')) {
    key.remove_suffix(1);
  }
  return isRepresentableKey(key);
}

// Why an object cannot be copied before anything is sent; nothing when it can.
std::string unrepresentableReason(const CopyEntry& entry, const CopyPaths& paths,
                                  const CopyJob& job) {
  const std::string_view dstKey = destinationKey(paths, job);
  if (!isRepresentable(entry.key) || (!dstKey.empty() && !isRepresentable(dstKey))) {
    return util::formatText("Not copied \"%s\": the key cannot be represented at the destination",
                            entry.key);
  }
  return {};
}

// A store that keeps folders as directories cannot hold bytes under a key ending in "/" and
// refuses the write (400): that object is not copied, and the copy goes on.
bool isRefusedFolderKey(std::string_view path, const Error& failure) {
  return path.ends_with('/') && failure.message.starts_with("Error 400 ");
}

std::string refusedNotice(std::string_view key, const Error& failure) {
  return util::formatText("Not copied \"%s\": %s", key, failure.message);
}

// After a source answered 404 for a listed key: true when the listing still names the key,
// so the source lists an object it does not serve, rather than one that went away since the
// listing.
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

std::string unservedNotice(const CopyEntry& entry, const Error& failure) {
  return util::formatText("Not copied \"%s\": the source lists it but does not serve it (%s)",
                          entry.key, failure.message);
}

// Runs one worker's loop, and reports how it ended in its slot whatever happens.
template <class PerObject, class AtTheEnd>
void runWorker(const CopyJob& job, int slot, PerObject&& perObject, AtTheEnd&& atTheEnd) {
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
    if (isEndMarker(ending)) {
      if (Status done = atTheEnd(); !done) {
        ending = done.error();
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
void reportNotCopied(const CopyJob& job, std::string reason) {
  job.notCopied->fetch_add(1);
  job.moles->Increment();
  job.moles->report({}, std::move(reason));
}

void reportCopied(const CopyJob& job, std::string_view path, int64_t size) {
  job.moles->Increment();
  job.moles->report(util::formatText("%s (%s)", path, util::formatSize(size)), {});
}

// Makes a listed folder at the destination with an empty PutObject of its key. A folder that
// maps onto the destination bucket itself is there already.
Status makeFolder(const CopyJob& job, const CopyEntry& entry, const CopyPaths& paths) {
  if (!destinationKey(paths, job).empty()) {
    const util::ParamsMap params{
        {"cmd", "PutObject"}, {"path", paths.dstPath}, {std::string(kKeepTrailingSlash), "true"}};
    if (auto made = sendTo(job.dst, params, 0, nullptr, nullptr); !made) {
      if (isRefusedFolderKey(paths.dstPath, made.error())) {
        reportNotCopied(job, refusedNotice(entry.key, made.error()));
        return {};
      }
      return std::unexpected(made.error());
    }
  }
  reportCopied(job, paths.dstPath, 0);
  return {};
}

// Which of a worker's objects are not finished yet (sent and completed, or dropped).
struct WorkerObjects {
  std::mutex mtx;
  std::condition_variable cv;
  int open = 0;

  void opened() {
    std::lock_guard lock(mtx);
    ++open;
  }
  void closed() {
    {
      std::lock_guard lock(mtx);
      --open;
    }
    cv.notify_all();
  }
  void waitAll() {
    std::unique_lock lock(mtx);
    cv.wait(lock, [&] { return open == 0; });
  }
};

// One object's upload at the destination, shared by the worker that downloads it and the
// senders that upload its parts. Whoever lets go of it last completes it (or, after an
// error, aborts it).
struct ObjectUpload {
  const CopyJob* job = nullptr;
  std::shared_ptr<WorkerObjects> owner;
  std::string dstPath;
  std::string srcKey;  // as listed, for notices
  int64_t contentLength = 0;
  std::string uploadId;  // set by the worker before its first part is handed over
  std::mutex mtx;
  std::vector<std::string> partEtags;  // by part number - 1
  int holds = 1;  // the worker's, until the last bytes are handed over, and one per part
  std::optional<Error> error;

  ~ObjectUpload() { owner->closed(); }

  void setError(const Error& failure) {
    std::lock_guard lock(mtx);
    if (!error) {
      error = failure;
    }
  }
  bool failed() {
    std::lock_guard lock(mtx);
    return error.has_value();
  }
};

util::ParamsMap paramsFor(const ObjectUpload& object, std::string_view cmd) {
  return util::ParamsMap{{"cmd", std::string(cmd)},
                         {"path", object.dstPath},
                         {std::string(kKeepTrailingSlash), "true"}};
}

// A failed step of an object's upload: it ends the copy, unless the destination refused
// that one object.
void failUpload(ObjectUpload& object, const Error& failure) {
  object.setError(failure);
  if (!isRefusedFolderKey(object.dstPath, failure)) {
    object.job->uploads->failed(failure);
  }
}

// Best effort: an unfinished multipart upload keeps no parts at the destination.
void abortUpload(const ObjectUpload& object) {
  if (object.uploadId.empty()) {
    return;
  }
  util::ParamsMap params = paramsFor(object, "AbortMultipartUpload");
  params["upload-id"] = object.uploadId;
  (void)sendTo(object.job->dst, params, 0, nullptr, nullptr);
}

Status completeUpload(const ObjectUpload& object) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CompleteMultipartUpload>";
  for (size_t i = 0; i < object.partEtags.size(); ++i) {
    xml += util::formatText("\n<Part><PartNumber>%d</PartNumber><ETag>\"%s\"</ETag></Part>",
                            static_cast<int64_t>(i + 1), object.partEtags[i]);
  }
  xml += "\n</CompleteMultipartUpload>";
  util::ParamsMap complete = paramsFor(object, "CompleteMultipartUpload");
  complete["upload-id"] = object.uploadId;
  util::SpanReader completeBody(xml);
  std::ostringstream completed;
  auto done = sendTo(object.job->dst, complete, static_cast<int64_t>(xml.size()), &completeBody,
                     &completed);
  if (!done) {
    return std::unexpected(done.error());
  }
  return checkNotErrorDocument(completed.str());
}

// The object's last hold went: every part is sent or dropped.
void finishObject(ObjectUpload& object) {
  if (!object.error && !object.uploadId.empty()) {
    if (Status completed = completeUpload(object); !completed) {
      failUpload(object, completed.error());
    }
  }
  if (object.error) {
    abortUpload(object);
    if (isRefusedFolderKey(object.dstPath, *object.error)) {
      reportNotCopied(*object.job, refusedNotice(object.srcKey, *object.error));
    }
    return;
  }
  reportCopied(*object.job, object.dstPath, object.contentLength);
}

void letGo(const std::shared_ptr<ObjectUpload>& object) {
  bool last = false;
  {
    std::lock_guard lock(object->mtx);
    last = --object->holds == 0;
  }
  if (last) {
    finishObject(*object);
  }
}

// One buffer's worth of an object, handed to a sender: the whole object, or one part.
struct UploadTask {
  std::shared_ptr<ObjectUpload> object;
  CopyBuffer bytes;
  std::string md5Base64;
  std::string md5Hex;
  int64_t partNumber = 0;  // 0: the whole object in one PutObject
};

Status sendTask(UploadTask& task) {
  ObjectUpload& object = *task.object;
  const CopyJob& job = *object.job;
  util::ParamsMap params = paramsFor(object, task.partNumber == 0 ? "PutObject" : "UploadPart");
  if (task.partNumber > 0) {
    params["upload-id"] = object.uploadId;
    params["part-number"] = std::to_string(task.partNumber);
  }
  params["md5"] = task.md5Base64;
  CopyBuffer::Reader body(task.bytes);
  auto sent = sendTo(job.dst, params, static_cast<int64_t>(task.bytes.size()), &body, nullptr);
  if (!sent) {
    return std::unexpected(sent.error());
  }
  if (task.partNumber > 0) {
    const std::string etag(util::trimQuotes(sent->headers.get("ETag")));
    std::lock_guard lock(object.mtx);
    object.partEtags[static_cast<size_t>(task.partNumber - 1)] = etag.empty() ? task.md5Hex : etag;
  }
  return {};
}

// On a sender thread: uploads the task's bytes unless the object or the copy has failed.
void runTask(UploadTask& task) {
  ObjectUpload& object = *task.object;
  if (object.job->stop->load()) {
    object.setError(Error{0, "copy stopped"});
  }
  if (!object.failed()) {
    Status sent;
    try {
      sent = sendTask(task);
    } catch (const std::exception& e) {
      sent = fail(util::formatText("copy upload failed: %s", e.what()));
    }
    if (!sent) {
      failUpload(object, sent.error());
    }
  }
  task.bytes.reset();
  letGo(task.object);
}

// Receives one downloaded object and hands it over for upload as it arrives: one PutObject
// for objects up to 5 MiB, else a multipart upload whose parts go out as soon as a buffer
// holds them, several at a time. Buffers come from the copy's shared pool, which bounds the
// memory of every object in flight together.
class ClientContentStream final : public std::streambuf {
 public:
  ClientContentStream(const CopyJob& job, int channel)
      : job_(job),
        channel_(channel),
        md5_(util::createHasher("md5")),
        objects_(std::make_shared<WorkerObjects>()) {}

  void Reset(std::string dstPath, std::string srcPath, std::string srcKey) {
    objects_->opened();
    object_ = std::make_shared<ObjectUpload>();
    object_->job = &job_;
    object_->owner = objects_;
    object_->dstPath = std::move(dstPath);
    object_->srcKey = std::move(srcKey);
    srcPath_ = std::move(srcPath);
    contentLength_ = -1;
    bytesWritten_ = 0;
    shownPosition_ = 0;
    partLimit_ = 0;
    partsHanded_ = 0;
    buffer_.reset();
    submittedLast_ = false;
    failure_.reset();
    sourceEtag_.clear();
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
    object_->contentLength = contentLength_;
    sourceEtag_ = std::string(util::trimQuotes(headers.get("ETag")));
    // An object sent in one piece has its MD5 in the part's hasher already.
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

  // After the download: hands over what is left (an empty object is one empty PutObject).
  // The upload may still be under way when this returns.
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
    if (!submittedLast_) {
      return Flush();
    }
    return {};
  }

  // After a failed object: its parts in flight are dropped and its unfinished upload
  // aborted once the last of them is back.
  void Abandon() {
    buffer_.reset();
    if (object_ && !submittedLast_) {
      submittedLast_ = true;
      object_->setError(Error{0, "copy abandoned"});
      letGo(object_);
    }
    object_.reset();
  }

  // Waits until every object of this worker is finished; the copy's first upload error,
  // if any.
  Status Drain() {
    object_.reset();
    objects_->waitAll();
    return job_.uploads->firstError();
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
    const int64_t partSize =
        contentLength_ > kCopyPartSize ? copyPartSize(contentLength_) : contentLength_;
    while (!data.empty()) {
      if (!buffer_.holdsChunks()) {
        if (Status ok = job_.uploads->firstError(); !ok) {
          return ok;
        }
        partLimit_ = static_cast<size_t>(std::min(partSize, contentLength_ - bytesWritten_));
        buffer_ = CopyBuffer(job_.uploads->pool, partLimit_);
      }
      const size_t n =
          buffer_.append(data.first(std::min(data.size(), partLimit_ - buffer_.size())));
      const auto piece = util::asBytes(std::string_view(data.data(), n));
      md5_->update(piece);
      if (wholeMd5_) {
        wholeMd5_->update(piece);
      }
      if (checksum_) {
        checksum_->update(piece);
      }
      bytesWritten_ += static_cast<int64_t>(n);
      data = data.subspan(n);
      if (buffer_.size() == partLimit_) {
        if (Status flushed = Flush(); !flushed) {
          return flushed;
        }
      }
    }
    // The display redraws a few times a second: news of every read would only wake it.
    if (bytesWritten_ - shownPosition_ >= kShowStep || bytesWritten_ == contentLength_) {
      shownPosition_ = bytesWritten_;
      const ClientCopyUpdate update{srcPath_, contentLength_, bytesWritten_};
      job_.moles->Mole(channel_, &update, nullptr);
    }
    return {};
  }

  // Hands the filled buffer to the senders. The last bytes of an object go only once they
  // match what the source said of them.
  Status Flush() {
    UploadTask task;
    task.object = object_;
    task.bytes = std::move(buffer_);
    task.md5Base64 = util::getHashSumBase64(*md5_);
    task.md5Hex = util::getHashSumHex(*md5_);
    const bool last = bytesWritten_ == contentLength_;
    md5_->reset();
    if (last) {
      if (Status matches = verify(task.md5Hex); !matches) {
        return matches;
      }
    }
    if (contentLength_ > kCopyPartSize) {
      if (object_->uploadId.empty()) {
        if (Status created = createUpload(); !created) {
          return created;
        }
      }
      task.partNumber = ++partsHanded_;
      std::lock_guard lock(object_->mtx);
      object_->partEtags.resize(static_cast<size_t>(partsHanded_));
      ++object_->holds;
    } else {
      std::lock_guard lock(object_->mtx);
      ++object_->holds;
    }
    job_.uploads->senders.submit([task = std::move(task)]() mutable { runTask(task); });
    if (last) {
      submittedLast_ = true;
      letGo(object_);
    }
    return {};
  }

  Status createUpload() {
    std::ostringstream created;
    auto create =
        sendTo(job_.dst, paramsFor(*object_, "CreateMultipartUpload"), 0, nullptr, &created);
    if (!create) {
      return std::unexpected(create.error());
    }
    std::string uploadId = xmlElementText(created.str(), "UploadId");
    if (uploadId.empty()) {
      return fail("CreateMultipartUpload answered no UploadId");
    }
    object_->uploadId = std::move(uploadId);
    return {};
  }

  // The bytes that arrived against the source's content MD5 and checksum, where it gave them.
  Status verify(const std::string& singlePartMd5) const {
    if (isPlainMd5(sourceEtag_)) {
      const std::string got = wholeMd5_ ? util::getHashSumHex(*wholeMd5_) : singlePartMd5;
      if (util::toLower(sourceEtag_) != got) {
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
  CopyBuffer buffer_;
  size_t partLimit_ = 0;
  int64_t partsHanded_ = 0;
  std::unique_ptr<util::Hasher> md5_;
  std::unique_ptr<util::Hasher> wholeMd5_;
  std::unique_ptr<util::Hasher> checksum_;
  std::string checksumWanted_;
  std::string checksumName_;
  std::string sourceEtag_;
  std::string srcPath_;
  std::shared_ptr<WorkerObjects> objects_;
  std::shared_ptr<ObjectUpload> object_;
  std::optional<Error> failure_;
  int64_t contentLength_ = -1;
  int64_t bytesWritten_ = 0;
  int64_t shownPosition_ = 0;
  bool submittedLast_ = false;
};

}  // namespace

int64_t copyPartSize(int64_t size) {
  return std::max(kCopyPartSize, (size + kMaxParts - 1) / kMaxParts);
}

void clientCopyObjectsFromQueue(const CopyJob& job, int slot) {
  runWorker(
      job, slot,
      [&](const CopyEntry& entry) -> Status {
        auto paths = determineCopyKeys(job.dstBucket, job.dstPrefix, job.srcBucket, job.srcPrefix,
                                       job.isSingleObject, entry.key);
        if (!paths || paths->dstPath.empty() || paths->srcPath.empty()) {
          return fail("Could not determine source and destination");
        }
        if (std::string reason = unrepresentableReason(entry, *paths, job); !reason.empty()) {
          reportNotCopied(job, std::move(reason));
          return {};
        }
        if (isFolderEntry(entry)) {
          return makeFolder(job, entry, *paths);
        }
        util::ParamsMap params{{"cmd", "CopyObject"},
                               {"path", paths->dstPath},
                               {"source", paths->srcPath},
                               {std::string(kKeepTrailingSlash), "true"}};
        std::ostringstream result;
        auto copied = sendTo(job.dst, params, 0, nullptr, &result);
        if (!copied) {
          if (isListedWithoutObject(job.src, job.srcBucket, entry.key, copied.error())) {
            reportNotCopied(job, unservedNotice(entry, copied.error()));
            return {};
          }
          if (isRefusedFolderKey(paths->dstPath, copied.error())) {
            reportNotCopied(job, refusedNotice(entry.key, copied.error()));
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
          return fail(util::formatText(
              "Copy of \"%s\" does not match its source: ETag %s, the source's is %s",
              paths->srcPath, etag, entry.etag));
        }
        const ClientCopyUpdate update{entry.key, entry.size, entry.size};
        job.moles->Mole(slot, &update, nullptr);
        reportCopied(job, paths->dstPath, entry.size);
        return {};
      },
      [] { return Status{}; });
}

void clientTransferObjectsFromQueue(const CopyJob& job, int slot) {
  ClientContentStream content(job, slot);
  std::ostream out(&content);
  auto copyOne = [&](const CopyEntry& entry) -> Status {
    auto paths = determineCopyKeys(job.dstBucket, job.dstPrefix, job.srcBucket, job.srcPrefix,
                                   job.isSingleObject, entry.key);
    if (!paths || paths->dstPath.empty() || paths->srcPath.empty()) {
      return fail(util::formatText("Failed to determine source and destination for object \"%s\"",
                                   entry.key));
    }
    if (std::string reason = unrepresentableReason(entry, *paths, job); !reason.empty()) {
      reportNotCopied(job, std::move(reason));
      return {};
    }
    if (isFolderEntry(entry)) {
      return makeFolder(job, entry, *paths);
    }
    content.Reset(paths->dstPath, paths->srcPath, entry.key);
    out.clear();
    util::ParamsMap params{
        {"cmd", "GetObject"}, {"path", paths->srcPath}, {std::string(kKeepTrailingSlash), "true"}};
    auto got = sendTo(
        job.src, params, 0, nullptr, &out,
        [&](int status, const s3::HeaderMap& headers) { content.takeHead(status, headers); });
    if (content.failure()) {
      return std::unexpected(*content.failure());
    }
    if (!got) {
      if (isListedWithoutObject(job.src, job.srcBucket, entry.key, got.error())) {
        reportNotCopied(job, unservedNotice(entry, got.error()));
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
    return content.Finish();
  };
  runWorker(
      job, slot,
      [&](const CopyEntry& entry) -> Status {
        Status copied = copyOne(entry);
        if (!copied) {
          content.Abandon();
          if (isRefusedFolderKey(entry.key, copied.error())) {
            reportNotCopied(job, refusedNotice(entry.key, copied.error()));
            return {};
          }
        }
        return copied;
      },
      [&]() { return content.Drain(); });
}

}  // namespace hollin::client
