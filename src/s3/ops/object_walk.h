// A walk of a bucket's objects in ascending key order, merged across the layers "0", "1", ...,
// that reads each folder only when the walk reaches it and skips whole subtrees before a
// lower bound, so a page costs about its own size rather than the bucket's. One walk belongs
// to one task; walks of the same bucket may run at once (no locks: entries created or
// removed meanwhile may or may not appear).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "store/sorted_folder.h"
#include "util/error.h"

namespace hollin::s3 {

struct ObjectWalkOptions {
  std::string bucketDir;    // the bucket mount, holding the layer folders
  std::string startFolder;  // cleaned folder below each layer to start in; "" for the layer
  std::string prefix;       // only keys that begin with it
  std::string delimiter;    // keys holding it after the prefix fold into common prefixes
  std::string after;        // only objects and common prefixes greater than it (byte-wise)
  bool wantObjects = true;
  bool wantPrefixes = true;
  // Called with every folder that could not be opened or read; the walk goes on without it.
  std::function<void(const Error&)> onReadError;
};

struct WalkItem {
  bool isPrefix = false;  // a common prefix; then only key is set
  std::string key;        // the object's key (a folder object's with its "/"), or the prefix
  std::string path;       // the object's file or folder
  bool isFolder = false;  // a folder object (store/folder_marks.h), listed as "name/"
  struct stat info {};    // the object's status (following symbolic links)
};

// Yields objects and common prefixes in ascending byte order of their keys; each common
// prefix once, at its first key. Objects are files (key "a/b") and folder objects, the
// folders store/folder_marks.h names so (key "a/b/", which sorts where the folder's contents
// would: after "a/b-x"
// and "a/b.txt"); the start folder is one too when the prefix is its key. A key present in
// several layers is listed once, from the lowest layer. Objects whose status cannot be read
// (removed meanwhile) are left out. Layers are taken from 0 up to the first one missing
// when the walk is made.
class ObjectWalk {
 public:
  explicit ObjectWalk(ObjectWalkOptions options);

  // The next item, or nothing once the walk is over.
  std::optional<WalkItem> next();

 private:
  // One layer's folder, read in order from a position on.
  struct Cursor {
    std::shared_ptr<const store::SortedFolder> folder;
    size_t at = 0;
    int layer = 0;
  };
  struct Frame {
    std::string key;  // the folder's key, "" for the layer folder
    std::vector<Cursor> cursors;
    std::string prefixBelow;  // what the names in this folder must begin with
  };
  enum class Fill { Empty, Full, Unreadable };

  // Pushes the folder's frame; returns the lowest of the layers whose folder is a folder
  // object (marked as one, or unmarked and found empty).
  std::optional<int> pushFrame(std::string key, const std::vector<int>& layers);
  // The folder object of the folder at key, when the walk wants it and a layer holds one.
  std::optional<WalkItem> folderObject(const std::string& key, std::optional<int> emptyLayer);
  // Moves the cursor to the next entry the walk wants; false at the folder's end.
  bool settle(const Frame& frame, Cursor& cursor) const;
  bool wanted(const std::string& folderKey, const store::SortedFolder::Entry& entry) const;
  std::string pathOf(int layer, const std::string& key) const;
  size_t findDelimiter(const std::string& key) const;
  Fill folderFill(const std::string& path) const;
  void readError(const std::string& path, int err) const;

  ObjectWalkOptions options_;
  std::vector<std::string> layerPaths_;
  std::vector<Frame> frames_;
  std::string lastPrefix_;
  std::optional<WalkItem> pending_;  // the start folder's own folder object
};

// Whether a listing's marker names a common prefix (one the walk could yield: its first
// delimiter after the prefix ends it) rather than an object key. An object key can end with
// the delimiter too ("dir/" listed under the prefix "dir/") and is no common prefix.
bool isCommonPrefixMarker(std::string_view marker, std::string_view prefix,
                          std::string_view delimiter);

// The start folder of a listing for a prefix: the part before its last "/" (when that is not
// the first character), split at "/", cleaned; "" for the layer folder. Fails with
// "Prefixes must not contain \"..\" path parts" when any part is "..".
Result<std::string> listingStartFolder(std::string_view prefix);

}  // namespace hollin::s3
