#include "store/folder_sync.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "store/fs_ops.h"

namespace hollin::store {
namespace {

// The flushes of one folder, numbered as they start.
struct FolderFlushes {
  std::mutex mutex;
  std::condition_variable ended;
  uint64_t started = 0;
  uint64_t finished = 0;
  bool running = false;
  Status lastOutcome;
  int users = 0;  // callers between lookup and return; guarded by the registry's mutex
};

class FolderRegistry {
 public:
  std::shared_ptr<FolderFlushes> enter(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto& entry = folders_[path];
    if (!entry) {
      entry = std::make_shared<FolderFlushes>();
    }
    ++entry->users;
    return entry;
  }
  // Forgets an idle folder, so the registry only holds folders being written.
  void leave(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = folders_.find(path);
    if (it != folders_.end() && --it->second->users == 0) {
      folders_.erase(it);
    }
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FolderFlushes>> folders_;
};

FolderRegistry& registry() {
  static FolderRegistry folders;
  return folders;
}

}  // namespace

Status syncFolderShared(const std::string& path, const FolderFlush& flush) {
  std::shared_ptr<FolderFlushes> flushes = registry().enter(path);
  Status outcome;
  {
    std::unique_lock lock(flushes->mutex);
    // A flush already running may have begun before this caller's change: only the next
    // one to start covers it.
    const uint64_t needed = flushes->started + 1;
    while (flushes->finished < needed) {
      if (flushes->running) {
        flushes->ended.wait(lock);
        continue;
      }
      flushes->running = true;
      const uint64_t number = ++flushes->started;
      lock.unlock();
      Status flushed = flush ? flush(path) : syncDirectory(path);
      lock.lock();
      flushes->running = false;
      flushes->finished = number;
      flushes->lastOutcome = std::move(flushed);
      flushes->ended.notify_all();
    }
    outcome = flushes->lastOutcome;
  }
  registry().leave(path);
  return outcome;
}

}  // namespace hollin::store
