// The workers of a server-to-server copy. Each takes objects from the shared queue until it
// runs dry: a direct worker asks the one store for a server-side CopyObject, a transfer
// worker streams the source's GetObject into a PutObject or multipart upload at the
// destination: it fills buffers from the copy's shared pool and hands each to the copy's
// senders, so several parts and objects are uploaded while it downloads the next. Every
// worker ends by reporting to its slot of the Whackamole: its first error, or the end marker.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "client/copy_queue.h"
#include "client/copy_uploads.h"
#include "s3/http_client.h"
#include "s3/larder.h"

namespace hollin::client {

// One side of a copy: the store's Larder, where requests go and the key pair.
struct CopyEndpoint {
  s3::Larder* larder = nullptr;
  s3::HttpClient* httpClient = nullptr;  // null: handed in-process to the router
  std::string address;                   // "/" in-process, else the server's URL
  std::string access;
  std::string secret;
};

// One listed source object.
struct CopyEntry {
  std::string key;
  int64_t size = 0;
  std::string etag;  // without quotes; empty when the listing gave none
};

// What every worker of one copy shares.
struct CopyJob {
  LocklessArrayQueue<CopyEntry>* queue = nullptr;
  Whackamole* moles = nullptr;
  CopyEndpoint src;
  CopyEndpoint dst;
  std::string srcBucket;  // with its leading "/"
  std::string srcPrefix;
  std::string dstBucket;
  std::string dstPrefix;
  bool isSingleObject = false;
  std::atomic<bool>* stop = nullptr;          // set when the copy ends early
  std::atomic<int64_t>* notCopied = nullptr;  // objects reported "Not copied"
  CopyUploads* uploads = nullptr;             // the transfer workers' buffers and senders
};

// Objects up to this size take one PutObject; larger ones a multipart upload.
inline constexpr int64_t kCopyPartSize = 5242880;

// Memory for the bytes between download and upload, shared by all transfer workers (six
// parts of 5 MiB and some small objects), and the uploads that may run at once.
inline constexpr size_t kCopyBufferChunks = 32 * 1024 * 1024 / kCopyChunkSize;
inline constexpr int kCopySenders = 8;

// The part size of a multipart upload of `size` bytes: 5 MiB, or more when 10,000 parts of
// 5 MiB would not hold the object.
int64_t copyPartSize(int64_t size);

void clientCopyObjectsFromQueue(const CopyJob& job, int slot);
void clientTransferObjectsFromQueue(const CopyJob& job, int slot);

}  // namespace hollin::client
