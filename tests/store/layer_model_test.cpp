// Keys that share a path prefix, written and deleted at random and compared with a plain map:
// whatever layers they take, each reads back as the map says, and no key ever has an object
// in two layers.
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "store/folder_marks.h"
#include "store/object_files.h"
#include "store/object_paths.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace hollin::store {
namespace {

namespace fs = std::filesystem;
using hollin::testing::TempDir;
using hollin::testing::writeText;

const std::vector<std::string> kKeys = {"a", "a/", "a/b", "a/b/", "a/b/c"};

// What a read of the key gives: its content, "/" for a folder object, nothing when missing.
using Value = std::optional<std::string>;

class LayerStore {
 public:
  LayerStore() {
    fs::create_directories(m + "/0");
    fs::create_directories(m + "/staging");
  }

  bool put(const std::string& key, const std::string& content) {
    if (key.ends_with('/')) {
      return createObjectFrom(m, key, "").has_value();
    }
    const std::string staged = m + "/staging/s" + std::to_string(++counter_);
    writeText(staged, content);
    return createObjectFrom(m, key, staged).has_value();
  }

  bool remove(const std::string& key) { return deleteObjectImpl(m, key).has_value(); }

  Value get(const std::string& key) const {
    auto opened = openObject(m, key, O_RDONLY);
    if (!opened) {
      return std::nullopt;
    }
    if (S_ISDIR(opened->info.st_mode)) {
      return "/";
    }
    std::string text(64, '\0');
    const ssize_t got = ::pread(opened->file.get(), text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
  }

  // In how many layers the key has an object.
  int copies(const std::string& key) const {
    const bool folder = key.ends_with('/');
    const std::string rel = folder ? key.substr(0, key.size() - 1) : key;
    int count = 0;
    for (int n = 0; fs::is_directory(m + "/" + std::to_string(n)); ++n) {
      const std::string path = m + "/" + std::to_string(n) + "/" + rel;
      if (folder) {
        auto object = isFolderObjectAt(path);
        count += object && *object ? 1 : 0;
      } else {
        count += fs::is_regular_file(fs::symlink_status(path)) ? 1 : 0;
      }
    }
    return count;
  }

 private:
  TempDir dir_;

 public:
  const std::string m = dir_.path();

 private:
  std::atomic<int> counter_ = 0;
};

TEST(LayerModel, RandomSequencesMatchAPlainMap) {
  for (unsigned seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    LayerStore store;
    std::map<std::string, std::string> model;
    std::mt19937 rng(seed);
    std::string history;
    for (int step = 0; step < 40; ++step) {
      const std::string& key = kKeys[rng() % kKeys.size()];
      if (rng() % 2 == 0) {
        const std::string content = key.ends_with('/') ? "/" : key + "#" + std::to_string(step);
        ASSERT_TRUE(store.put(key, content)) << history;
        model[key] = content;
        history += " PUT " + key;
      } else {
        ASSERT_TRUE(store.remove(key)) << history;
        model.erase(key);
        history += " DELETE " + key;
      }
      for (const std::string& k : kKeys) {
        const auto it = model.find(k);
        const Value expected = it == model.end() ? Value() : Value(it->second);
        ASSERT_EQ(store.get(k), expected) << k << " after" << history;
        ASSERT_EQ(store.copies(k), expected ? 1 : 0) << k << " after" << history;
      }
    }
  }
}

// One writer per key runs a planned sequence of writes and deletions while the others move
// the keys between layers; readers check that every read gives a state the key had while
// the read ran: never one older than the last acknowledged write, never a deleted object.
TEST(LayerModel, ConcurrentReadsNeverSeeAnOlderState) {
  constexpr int kOps = 250;
  LayerStore store;
  struct Plan {
    std::string key;
    std::vector<Value> states;  // after each operation
    std::atomic<int> acked{-1};
  };
  std::vector<Plan> plans(kKeys.size());
  std::mt19937 rng(7);
  for (size_t k = 0; k < kKeys.size(); ++k) {
    plans[k].key = kKeys[k];
    for (int j = 0; j < kOps; ++j) {
      const bool put = rng() % 3 != 0;
      const bool folder = kKeys[k].ends_with('/');
      plans[k].states.push_back(put ? Value(folder ? "/" : kKeys[k] + "#" + std::to_string(j))
                                    : Value());
    }
  }
  auto stateAt = [](const Plan& plan, int j) {
    return j < 0 ? Value() : plan.states[std::min<size_t>(j, plan.states.size() - 1)];
  };

  std::atomic<bool> writing = true;
  std::atomic<int> failures = 0;
  std::string firstFailure;
  std::mutex failureMutex;
  auto report = [&](std::string what) {
    std::lock_guard lock(failureMutex);
    if (failures++ == 0) {
      firstFailure = std::move(what);
    }
  };

  std::vector<std::thread> threads;
  for (Plan& plan : plans) {
    threads.emplace_back([&, p = &plan] {
      for (int j = 0; j < kOps; ++j) {
        const Value& next = p->states[j];
        const bool done = next ? store.put(p->key, *next) : store.remove(p->key);
        if (!done) {
          report(p->key + ": operation " + std::to_string(j) + " failed");
        }
        p->acked = j;
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 pick(100 + r);
      while (writing) {
        const Plan& plan = plans[pick() % plans.size()];
        const int lo = plan.acked;
        const Value got = store.get(plan.key);
        const int hi = plan.acked + 1;
        bool seen = false;
        for (int j = lo; j <= hi && !seen; ++j) {
          seen = stateAt(plan, j) == got;
        }
        if (!seen) {
          report(plan.key + " read " + got.value_or("<missing>") + " between operations " +
                 std::to_string(lo) + " and " + std::to_string(hi));
        }
      }
    });
  }
  for (size_t i = 0; i < plans.size(); ++i) {
    threads[i].join();
  }
  writing = false;
  for (size_t i = plans.size(); i < threads.size(); ++i) {
    threads[i].join();
  }
  EXPECT_EQ(failures, 0) << firstFailure;
  for (const Plan& plan : plans) {
    EXPECT_EQ(store.get(plan.key), plan.states.back()) << plan.key;
    EXPECT_EQ(store.copies(plan.key), plan.states.back() ? 1 : 0) << plan.key;
  }
}

// Writers of one new key racing while another key keeps taking and freeing its layer-0 path
// still leave exactly one copy, the last one written.
TEST(LayerModel, ConcurrentWritersOfOneKeyLeaveOneCopy) {
  LayerStore store;
  std::atomic<bool> toggling = true;
  std::thread toggler([&] {
    while (toggling) {
      (void)store.put("a", "A");
      (void)store.remove("a");
    }
  });
  for (int round = 0; round < 150; ++round) {
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
      writers.emplace_back([&, w] { (void)store.put("a/b", "w" + std::to_string(w)); });
    }
    for (auto& writer : writers) {
      writer.join();
    }
    ASSERT_EQ(store.copies("a/b"), 1) << "round " << round;
    ASSERT_TRUE(store.remove("a/b"));
    ASSERT_EQ(store.copies("a/b"), 0) << "round " << round;
  }
  toggling = false;
  toggler.join();
}

}  // namespace
}  // namespace hollin::store
