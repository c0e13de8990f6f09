// Removes what a process that ended while writing leaves behind: staged object files and
// empty staged folders in every bucket's "staging" folder, the assembly files and record
// drafts of multipart uploads ("all-...", ".info.tmp-..."), and temporary record files
// (".NAME.tmp-...") at the store's top.
// Several servers may share one store, so a file is only removed once it has not been
// written for longer than any live writer pauses. Never follows a symbolic link. Safe from
// any thread; blocking (directory walks), so servers run it off their network threads.
#pragma once

#include <chrono>
#include <cstdint>

#include "store/store_source.h"

namespace hollin::store {

// How long a temporary file must have gone unmodified before a sweep takes it.
inline constexpr std::chrono::seconds kStaleTemporaryAge{3600};

struct SweepCount {
  int64_t removed = 0;
  int64_t failed = 0;  // stale files that could not be removed
};

// Sweeps the store of `source`: every account's every bucket, and the top folder. Files
// modified within `minAge` of now stay.
SweepCount sweepStaleTemporaryFiles(const StoreSource& source,
                                    std::chrono::seconds minAge = kStaleTemporaryAge);

}  // namespace hollin::store
