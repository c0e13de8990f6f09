#include "s3/ops/object_walk.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "s3/answers/server_writer.h"
#include "s3/ops/object_listing.h"
#include "store/sorted_folder.h"
#include "support/recording_response_writer.h"
#include "support/temp_dir.h"
#include "util/xml_iterator.h"

namespace hollin::s3 {
namespace {

namespace fs = std::filesystem;

// A bucket held in memory: per layer, every path below the layer folder and whether it is a
// folder. Parents of each path are folders of the same layer.
using Layer = std::map<std::string, bool>;

struct Listed {
  std::vector<std::string> entries;  // "K:" + key or "P:" + prefix, in answer order
  std::string next;
  bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Listed& listed) {
  for (const auto& entry : listed.entries) {
    out << "[" << entry << "] ";
  }
  return out << "next=[" << listed.next << "]";
}

bool isEmptyFolder(const Layer& layer, const std::string& path) {
  auto at = layer.lower_bound(path + "/");
  return at == layer.end() || !at->first.starts_with(path + "/");
}

// The straightforward listing: gather every object and common prefix of every layer, sort,
// then page: objects after the marker first, then common prefixes.
struct Model {
  std::vector<Layer> layers;

  // Objects are files (key "a/b") and empty folders (key "a/b/"); each key once.
  void gather(const std::string& start, const std::string& prefix, const std::string& delimiter,
              std::vector<std::string>& objects, std::set<std::string>& prefixes) const {
    std::set<std::string> found;
    auto consider = [&](const std::string& key) {
      if (!key.starts_with(prefix)) {
        return false;
      }
      if (!delimiter.empty()) {
        const size_t at = key.find(delimiter, prefix.size());
        if (at != std::string::npos) {
          prefixes.insert(key.substr(0, at + delimiter.size()));
          return false;
        }
      }
      return true;
    };
    for (size_t n = 0; n < layers.size(); ++n) {
      const Layer& layer = layers[n];
      if (!start.empty() && !(layer.contains(start) && layer.at(start))) {
        continue;
      }
      if (!start.empty() && isEmptyFolder(layer, start) && consider(start + "/")) {
        found.insert(start + "/");
      }
      // Paths whose ancestors below the start were all walked into.
      std::set<std::string> skipped;
      for (const auto& [path, isFolder] : layer) {
        if (!start.empty() && !path.starts_with(start + "/")) {
          continue;
        }
        const size_t slash = path.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
        if (parent != start && skipped.contains(parent)) {
          skipped.insert(path);
          continue;
        }
        if (!consider(path)) {
          skipped.insert(path);
          continue;
        }
        if (!isFolder) {
          found.insert(path);
        } else if (isEmptyFolder(layer, path) && consider(path + "/")) {
          found.insert(path + "/");
        }
      }
    }
    objects.assign(found.begin(), found.end());
  }

  Listed page(const ListObjectsPage& page) const {
    std::vector<std::string> objects;
    std::set<std::string> prefixes;
    gather(page.startFolder, page.prefix, page.delimiter, objects, prefixes);
    Listed out;
    // A marker is a common prefix when its first delimiter after the prefix ends it.
    const size_t cut = page.marker.size() >= page.prefix.size() + page.delimiter.size()
                           ? page.marker.size() - page.delimiter.size()
                           : std::string::npos;
    const bool markerIsPrefix = !page.delimiter.empty() && cut != std::string::npos &&
                                page.marker.find(page.delimiter, page.prefix.size()) == cut;
    int64_t written = 0;
    std::string last;
    bool truncated = false;
    for (const auto& key : objects) {
      if (markerIsPrefix) {
        break;
      }
      if (!page.marker.empty() && key <= page.marker) {
        continue;
      }
      if (written == page.pageSize) {
        truncated = true;
        break;
      }
      out.entries.push_back("K:" + key);
      last = key;
      ++written;
    }
    for (const auto& prefix : prefixes) {
      if (truncated) {
        break;
      }
      if (markerIsPrefix && prefix <= page.marker) {
        continue;
      }
      if (written == page.pageSize) {
        truncated = true;
        break;
      }
      out.entries.push_back("P:" + prefix);
      last = prefix;
      ++written;
    }
    out.next = truncated ? last : "";
    return out;
  }

  // Objects and common prefixes after `after` in one ordered sequence, as the version
  // listing pages them.
  std::vector<std::string> merged(const std::string& start, const std::string& prefix,
                                  const std::string& delimiter, const std::string& after) const {
    std::vector<std::string> objects;
    std::set<std::string> prefixes;
    gather(start, prefix, delimiter, objects, prefixes);
    std::vector<std::pair<std::string, char>> all;
    for (const auto& key : objects) {
      if (key > after) {
        all.push_back({key, 'K'});
      }
    }
    for (const auto& p : prefixes) {
      if (p > after) {
        all.push_back({p, 'P'});
      }
    }
    std::sort(all.begin(), all.end());
    std::vector<std::string> out;
    for (const auto& [key, kind] : all) {
      out.push_back(std::string(1, kind) + ":" + key);
    }
    return out;
  }
};

// Builds a random bucket on disk and in the model: names share stems and carry bytes on both
// sides of "/" and above 127, so folder order, folding and layer collisions all matter.
Model makeBucket(std::mt19937& random, const fs::path& bucket) {
  static const char* const kNames[] = {"a", "b", "a-b", "a.b", "ab", "a b", "\xc3\xa9", "a~"};
  Model model;
  model.layers.resize(1);
  auto pick = [&](int bound) { return static_cast<int>(random() % bound); };
  const int count = 1 + pick(25);
  for (int i = 0; i < count; ++i) {
    std::string path;
    const int depth = 1 + pick(3);
    for (int d = 0; d < depth; ++d) {
      path += (d ? "/" : "") + std::string(kNames[pick(8)]);
    }
    const bool folder = pick(5) == 0;
    // Place it in the first layer where neither it nor a parent has the other kind; a
    // random extra layer makes duplicate keys.
    size_t n = pick(6) == 0 ? 1 : 0;
    for (;; ++n) {
      if (n >= model.layers.size()) {
        model.layers.resize(n + 1);
      }
      Layer& layer = model.layers[n];
      bool fits = !(layer.contains(path) && layer.at(path) != folder);
      for (size_t at = path.find('/'); fits && at != std::string::npos;
           at = path.find('/', at + 1)) {
        const std::string parent = path.substr(0, at);
        fits = !(layer.contains(parent) && !layer.at(parent));
      }
      if (fits) {
        for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
          layer[path.substr(0, at)] = true;
        }
        layer[path] = folder;
        break;
      }
    }
  }
  for (size_t n = 0; n < model.layers.size(); ++n) {
    const fs::path folder = bucket / std::to_string(n);
    fs::create_directories(folder);
    for (const auto& [path, isFolder] : model.layers[n]) {
      if (isFolder) {
        fs::create_directories(folder / path);
      } else {
        std::ofstream(folder / path) << path;
      }
    }
  }
  return model;
}

std::vector<std::string> candidatePrefixes(const Model& model) {
  std::vector<std::string> out = {"", "a", "a/", "a-", "a/a", "\xc3", "b/a/", "a b/"};
  for (const auto& layer : model.layers) {
    for (const auto& [path, ignored] : layer) {
      out.push_back(path.substr(0, path.size() / 2));
      out.push_back(path);
    }
  }
  return out;
}

Listed listPage(Larder& larder, const accounts::LarderAccess& account,
                const ListObjectsPage& page) {
  testing::RecordingResponseWriter inner;
  ServerWriter out(inner, std::nullopt);
  const ListObjectsOutcome outcome = listS3ObjectsImpl(larder, out, account, page);
  const auto body = out.body();
  Listed listed;
  util::XmlIterator iterator;
  const std::string document = "<r>" + std::string(body.data(), body.size()) + "</r>";
  (void)iterator.Iterate(
      std::span<const char>(document.data(), document.size()),
      [&](std::string_view parent, std::string_view name, std::string_view text) -> Status {
        if (parent == "Contents" && name == "Key") {
          listed.entries.push_back("K:" + std::string(text));
        } else if (parent == "CommonPrefixes" && name == "Prefix") {
          listed.entries.push_back("P:" + std::string(text));
        }
        return {};
      });
  listed.next = outcome.nextMarker;
  if (static_cast<int64_t>(listed.entries.size()) != outcome.count) {
    ADD_FAILURE() << "count " << outcome.count << " for " << listed.entries.size() << " entries";
  }
  return listed;
}

class ObjectWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    larder_ = initLarderObject(root_.string());
    account_.access = "AKIDWALK";
  }

  testing::TempDir temp_;
  fs::path root_ = temp_.path();
  std::unique_ptr<Larder> larder_;
  accounts::LarderAccess account_;
};

TEST_F(ObjectWalkTest, StartFolderComesFromThePrefix) {
  struct Row {
    const char* prefix;
    const char* start;
  };
  for (const Row& row : {Row{"", ""}, Row{"a", ""}, Row{"/a", ""}, Row{"a/b/c", "a/b"},
                         Row{"a//./b/", "a/b"}, Row{"..", ""}, Row{"./x/y", "x"}}) {
    SCOPED_TRACE(row.prefix);
    auto start = listingStartFolder(row.prefix);
    EXPECT_TRUE(start.has_value());
    if (start) {
      EXPECT_EQ(*start, row.start);
    }
  }
  // A NUL in the folder part would cut its path short (found by fuzzing: the walk read the
  // layer's top folder over and over until memory ran out).
  using namespace std::string_view_literals;
  for (std::string_view bad : {"../x"sv, "a/../b/c"sv, "a/..//"sv, "a\0b/c"sv, "\0\0/x"sv}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(listingStartFolder(bad).has_value());
  }
}

// Every page of many random buckets, prefixes, delimiters, markers and page sizes equals
// the model's page; paging goes on from each next marker until the listing ends. Every
// other bucket has all its folders cached (none changes once made), so pages start both in
// cached folders and in folders read afresh, a few entries at a time, from the marker on.
TEST_F(ObjectWalkTest, PagesMatchTheSortedModel) {
  struct RestoreCache {
    ~RestoreCache() { store::setSortedFolderCacheLimits({}); }
  } restore;
  static const char* const kDelimiters[] = {"", "/", "-", "a", "b/", " "};
  for (uint32_t seed = 1; seed <= 120; ++seed) {
    // Uncached folders are read a few entries at a time, so walks read on in every folder.
    store::setSortedFolderCacheLimits({.minEntries = seed % 2 ? 1u : 1000000u,
                                       .maxEntries = 1u << 16,
                                       .settleTime = {},
                                       .readAhead = 1 + seed % 3});
    std::mt19937 random(seed);
    const fs::path bucket = root_ / std::to_string(seed);
    const Model model = makeBucket(random, bucket);
    const auto prefixes = candidatePrefixes(model);
    for (int query = 0; query < 6; ++query) {
      ListObjectsPage page;
      page.bucketDir = bucket.string();
      page.prefix = prefixes[random() % prefixes.size()];
      page.delimiter = kDelimiters[random() % 6];
      page.pageSize = random() % 3 == 0 ? 1000 : 1 + random() % 4;
      page.marker = random() % 3 == 0 ? prefixes[random() % prefixes.size()] : "";
      auto start = listingStartFolder(page.prefix);
      if (!start) {
        continue;
      }
      page.startFolder = *start;
      // Over all pages every entry appears exactly once, as in one page holding them all.
      ListObjectsPage whole = page;
      whole.pageSize = 1 << 20;
      const Listed all = model.page(whole);
      std::vector<std::string> paged;
      for (int pages = 0;; ++pages) {
        const Listed expected = model.page(page);
        const Listed got = listPage(*larder_, account_, page);
        paged.insert(paged.end(), got.entries.begin(), got.entries.end());
        if (got != expected) {
          ADD_FAILURE() << "seed " << seed << " prefix [" << page.prefix << "] delimiter ["
                        << page.delimiter << "] marker [" << page.marker << "] size "
                        << page.pageSize << "\n got      " << got << "\n expected " << expected;
          return;
        }
        if (got.next.empty()) {
          if (paged != all.entries) {
            ADD_FAILURE() << "seed " << seed << " prefix [" << whole.prefix << "] delimiter ["
                          << whole.delimiter << "] marker [" << whole.marker << "] size "
                          << page.pageSize << ": pages hold " << Listed{paged, ""}
                          << "\n one page holds " << all;
            return;
          }
          break;
        }
        if (pages > 200) {
          ADD_FAILURE() << "seed " << seed << ": paging does not end";
          return;
        }
        page.marker = got.next;
      }
    }
    // The merged order of objects and prefixes that the version listing pages through.
    for (int query = 0; query < 3; ++query) {
      const std::string prefix = prefixes[random() % prefixes.size()];
      auto start = listingStartFolder(prefix);
      if (!start) {
        continue;
      }
      const std::string delimiter = kDelimiters[random() % 6];
      const std::string after = random() % 2 ? prefixes[random() % prefixes.size()] : "";
      ObjectWalk walk({bucket.string(), *start, prefix, delimiter, after, true, true, {}});
      std::vector<std::string> got;
      for (int bound = 0; bound < 1000; ++bound) {
        auto item = walk.next();
        if (!item) {
          break;
        }
        got.push_back((item->isPrefix ? "P:" : "K:") + item->key);
      }
      const auto expected = model.merged(*start, prefix, delimiter, after);
      if (got != expected) {
        ADD_FAILURE() << "seed " << seed << " merged walk, prefix [" << prefix << "] delimiter ["
                      << delimiter << "] after [" << after << "]: " << Listed{got, ""}
                      << "\n expected " << Listed{expected, ""};
        return;
      }
    }
    fs::remove_all(bucket);
  }
}

TEST_F(ObjectWalkTest, UnreadableFoldersAreReportedAndSkipped) {
  const fs::path bucket = root_ / "b";
  fs::create_directories(bucket / "0" / "a");
  std::ofstream(bucket / "0" / "z") << "z";
  std::vector<std::string> problems;
  ObjectWalk walk({bucket.string(), "missing", "missing/", "", "", true, true,
                   [&](const Error& err) { problems.push_back(err.message); }});
  EXPECT_FALSE(walk.next().has_value());
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].starts_with("Failed to open directory \"" + (bucket / "0").string() +
                                      "/missing\""))
      << problems[0];
}

}  // namespace
}  // namespace hollin::s3
