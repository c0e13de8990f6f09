/*
 * Copies a bucket, or the part of it below a prefix, from one store to another. The destination
 * bucket is probed first, then the source listing is read to its end, so the object count and
 * total size are known before a worker starts. The workers take entries from one shared queue and
 * post progress, finished lines and errors to a Whackamole, which the calling thread drains to
 * draw the display. A shared stop flag travels the other way and makes the workers quit after a
 * failure. Queue, slots and flag live on runClientCopy's stack, so the threads must be joined
 * before it returns.
 */
#include "client/client_copy.h"

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "client/copy_keys.h"
#include "client/copy_progress.h"
#include "client/s3_client.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/xml_iterator.h"
#include "util/xml_text.h"

namespace hollin::client {
namespace {

// Must stay at 64 or below: Whackamole ignores higher slots, so such a worker's end marker would
// be lost and watchWorkers would wait for it without end.
constexpr int kMaxWorkers = 4;
// The display is redrawn at most this often, however fast updates arrive.
constexpr std::chrono::milliseconds kRedrawInterval{100};

struct EnumeratedPage {
  std::vector<CopyEntry> entries;
  std::string marker;
  std::string continuationToken;
  bool truncated = false;
};

// Builds entries from a flat stream of elements: Key, Size and ETag fill `pending`, and Contents,
// which has to be reported after its children, stores it. Paging fields go straight into the page.
Result<EnumeratedPage> parseCopyListing(std::string_view xml) {
  EnumeratedPage page;
  CopyEntry pending;
  util::XmlIterator iterator;
  iterator.matchingTags = {
      "Contents", "Key", "Size", "ETag", "IsTruncated", "NextMarker", "NextContinuationToken"};
  Status scanned =
      iterator.Iterate(xml, [&](std::string_view, std::string_view name, std::string_view raw) {
        // Text that cannot be decoded is used raw rather than failing the whole listing.
        const std::string text = util::decodeXmlText(raw).value_or(std::string(raw));
        if (name == "Key") {
          pending.key = text;
        } else if (name == "Size") {
          // A missing, unreadable or negative size counts as 0, so one bad entry cannot lower the
          // total.
          pending.size = std::max<int64_t>(0, util::parseDecimal(text).value_or(0));
        } else if (name == "ETag") {
          pending.etag = std::string(util::trimQuotes(text));
        } else if (name == "Contents") {
          if (!pending.key.empty()) {
            page.entries.push_back(std::move(pending));
          }
          // Starts the next entry blank; without this, one lacking Size or ETag would inherit the
          // values of the entry before it.
          pending = CopyEntry{};
        } else if (name == "NextMarker") {
          page.marker = text;
        } else if (name == "NextContinuationToken") {
          page.continuationToken = text;
        } else if (name == "IsTruncated") {
          page.truncated = util::toLower(util::trimSpace(text)) == "true";
        }
        return Status{};
      });
  if (!scanned) {
    return std::unexpected(scanned.error());
  }
  return page;
}

// Sends a HeadBucket request. A request that cannot be built or sent returns its own error; an
// answer of 300 or above becomes the "Could not find bucket" message, whatever the status was.
Status checkDestinationBucket(const CopySide& dst) {
  const util::ParamsMap params{{"cmd", "HeadBucket"}, {"path", dst.bucket}};
  auto request = buildS3ClientRequest(*dst.endpoint.larder, dst.endpoint.address,
                                      dst.endpoint.access, dst.endpoint.secret, params, 0, nullptr);
  if (!request) {
    return std::unexpected(request.error());
  }
  auto answer =
      sendClientRequest(*dst.endpoint.larder, dst.endpoint.httpClient, *request, nullptr, false);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  if (answer->status >= 300) {
    return fail(
        util::formatText("Could not find bucket \"%s\" on the destination server", dst.bucket));
  }
  return {};
}

struct Enumeration {
  std::vector<CopyEntry> entries;
  int64_t totalSize = 0;
  bool isSingleObject = false;
};

// Lists everything below the source prefix; when nothing lies below it, lists the prefix
// itself, so a source naming one object copies exactly that object.
Result<Enumeration> enumerateSource(const CopySide& src, std::ostream& display, bool terminal) {
  Enumeration found;
  const std::string firstPrefix = listingPrefix(src.prefix);
  // The prefix without its final "/": "photos/a.jpg/" gives "photos/a.jpg". For an empty prefix
  // find_last_not_of returns npos, and npos + 1 wraps to 0, which leaves an empty string.
  const std::string exactKey = firstPrefix.substr(0, firstPrefix.find_last_not_of('/') + 1);
  std::string prefix = firstPrefix;
  std::string token;
  std::string startAfter;
  std::string previousToken;
  std::string previousStart;
  while (true) {
    util::ParamsMap params{{"cmd", "ListObjectsV2"}, {"path", src.bucket}};
    if (!prefix.empty()) {
      params["prefix"] = prefix;
    }
    // The server's continuation token takes precedence; the last key seen is the fallback for a
    // truncated page that carries no token.
    if (!token.empty()) {
      params["continuation-token"] = token;
    } else if (!startAfter.empty()) {
      params["start-after"] = startAfter;
    }
    auto request =
        buildS3ClientRequest(*src.endpoint.larder, src.endpoint.address, src.endpoint.access,
                             src.endpoint.secret, params, 0, nullptr);
    if (!request) {
      return std::unexpected(request.error());
    }
    std::ostringstream body;
    auto answer =
        sendClientRequest(*src.endpoint.larder, src.endpoint.httpClient, *request, &body, false);
    if (!answer) {
      return std::unexpected(answer.error());
    }
    if (answer->status >= 300) {
      return std::unexpected(readErrorFromXmlBuffer(answer->status, body.str()).error());
    }
    auto page = parseCopyListing(body.str());
    if (!page) {
      return std::unexpected(page.error());
    }
    const bool emptyPage = page->entries.empty();
    // Has to be copied before the loop below, which moves the entries out of the page.
    const std::string lastKey = emptyPage ? std::string() : page->entries.back().key;
    for (CopyEntry& entry : page->entries) {
      // The second pass lists by the bare prefix, so "photos/a.jpg" also brings
      // "photos/a.jpg.bak"; only the exact key is kept.
      if (found.isSingleObject && entry.key != exactKey) {
        continue;
      }
      found.totalSize += entry.size;
      found.entries.push_back(std::move(entry));
    }
    if (terminal) {
      display << util::formatText("\x1b[2K\x1b[GEnumerating... found %d objects",
                                  static_cast<int64_t>(found.entries.size()));
      display.flush();
    }
    token = page->continuationToken;
    startAfter = lastKey;
    // A server that repeats its paging values would keep the listing going for ever.
    const bool advanced = token != previousToken || startAfter != previousStart;
    previousToken = token;
    previousStart = startAfter;
    // An empty page ends the listing even when marked truncated, since it has no last key to go on
    // from.
    if (page->truncated && !emptyPage && advanced) {
      continue;
    }
    // Switches to the single-object pass at most once, as the flag is set here and tested above. A
    // whole-bucket listing has an empty prefix and does not get here. The paging values are
    // cleared because they belong to the listing just finished.
    if (found.entries.empty() && !found.isSingleObject && prefix.ends_with('/')) {
      found.isSingleObject = true;
      prefix = exactKey;
      token.clear();
      startAfter.clear();
      previousToken.clear();
      previousStart.clear();
      continue;
    }
    break;
  }
  if (!terminal) {
    display << util::formatText("Enumerating... found %d objects",
                                static_cast<int64_t>(found.entries.size()));
  }
  display << '\n';
  return found;
}

// Waits for the workers' news and draws it until every worker has ended; the first error
// ends the copy at once (the workers are told to stop and joined).
Status watchWorkers(Whackamole& moles, int workers, int64_t total, std::ostream& display,
                    bool terminal, std::atomic<bool>& stop, std::vector<std::string>& notices) {
  CopyDisplay lines(workers + 1);
  if (terminal) {
    // Makes room for the display: each redraw first moves the cursor up over this many lines.
    display << std::string(static_cast<size_t>(workers + 1), '\n');
    display << lines.updateCopyProgress(0, total, nullptr, -1);
    display.flush();
  }
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastDraw = Clock::now();
  bool dirty = false;
  int finished = 0;
  int64_t logged = 0;
  // A worker posts its end after the lines of its objects, and Whack hands over all waiting lines
  // along with a slot, so no line is left behind when the last end marker has been taken.
  while (finished < workers) {
    const auto sinceDraw =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastDraw);
    // With a change still undrawn, waits only for the rest of the redraw interval: 30 ms after the
    // last draw that is 70 ms. Once the interval has passed the difference is zero or negative,
    // hence the minimum of 1 ms.
    const auto wait = dirty ? std::max(std::chrono::milliseconds(1), kRedrawInterval - sinceDraw)
                            : std::chrono::milliseconds(1000);
    if (auto news = moles.Whack(wait)) {
      for (std::string& line : news->finished) {
        ++logged;
        if (!terminal) {
          display << util::formatText("%d / %d %s\n", logged, total, line);
        }
      }
      for (std::string& notice : news->notices) {
        // Printed now, a notice would break up the lines being redrawn in place, so the caller
        // prints it after the display has ended.
        if (terminal) {
          notices.push_back(std::move(notice));
        } else {
          display << notice << '\n';
        }
      }
      // Stays -1 when the news was only finished lines or notices.
      if (news->slot >= 0) {
        ClientCopyUpdate update = std::move(news->update);
        if (news->error) {
          if (!isEndMarker(*news->error)) {
            stop = true;
            if (terminal && dirty) {
              display << lines.updateCopyProgress(moles.Count(), total, nullptr, -1);
            }
            display.flush();
            return std::unexpected(*news->error);
          }
          ++finished;
          // The slot still holds the last object's update, which can stand at 0 bytes, for example
          // after a folder; the final line is drawn full. A size of -1 means unknown and is left
          // alone.
          if (update.size >= 0) {
            update.position = update.size;
          }
        }
        // A worker that found the queue empty keeps a blank line.
        lines.updateCopyProgress(moles.Count(), total, update.fullPath.empty() ? nullptr : &update,
                                 news->slot);
        dirty = true;
      }
      if (!terminal) {
        display.flush();
      }
    }
    // The end of the last worker forces a draw inside the interval too, otherwise the final counts
    // might not appear.
    if (terminal && dirty && (finished == workers || Clock::now() - lastDraw >= kRedrawInterval)) {
      display << lines.updateCopyProgress(moles.Count(), total, nullptr, -1);
      display.flush();
      lastDraw = Clock::now();
      dirty = false;
    }
  }
  return {};
}

}  // namespace

Status runClientCopy(const ClientCopyRequest& copy) {
  std::ostream& display = *copy.display;
  if (Status found = checkDestinationBucket(copy.dst); !found) {
    return found;
  }
  auto enumerated = enumerateSource(copy.src, display, copy.terminal);
  if (!enumerated) {
    return std::unexpected(enumerated.error());
  }
  display << util::formatText("Copying %s of data\n", util::formatSize(enumerated->totalSize));
  display.flush();
  // Nothing to copy is a success, and no thread is started.
  if (enumerated->entries.empty()) {
    return {};
  }
  const auto total = static_cast<int64_t>(enumerated->entries.size());
  // One worker per object up to the maximum: 3 objects get 3 workers, 5 get 4.
  const int workers = total < kMaxWorkers + 1 ? static_cast<int>(total) : kMaxWorkers;
  LocklessArrayQueue<CopyEntry> queue(std::move(enumerated->entries));
  Whackamole moles(workers);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> notCopied{0};
  CopyJob job;
  job.queue = &queue;
  job.moles = &moles;
  job.src = copy.src.endpoint;
  job.dst = copy.dst.endpoint;
  job.srcBucket = copy.src.bucket;
  job.srcPrefix = copy.src.prefix;
  job.dstBucket = copy.dst.bucket;
  job.dstPrefix = copy.dst.prefix;
  job.isSingleObject = enumerated->isSingleObject;
  job.stop = &stop;
  job.notCopied = &notCopied;

  std::vector<std::string> notices;
  Status watched;
  {
    // Outlives the workers: their last parts may still be going out when they end.
    CopyUploads uploads(kCopyBufferChunks, copy.direct ? 0 : kCopySenders);
    job.uploads = &uploads;
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<size_t>(workers));
    for (int slot = 0; slot < workers; ++slot) {
      // The slot is captured by value because the loop variable changes while the threads run; the
      // job is shared by all of them.
      threads.emplace_back([&job, slot, direct = copy.direct] {
        if (direct) {
          clientCopyObjectsFromQueue(job, slot);
        } else {
          clientTransferObjectsFromQueue(job, slot);
        }
      });
    }
    watched = watchWorkers(moles, workers, total, display, copy.terminal, stop, notices);
    // Must come before the end of this block, where the threads are joined: after an error,
    // workers not told to stop would first go through the rest of the queue.
    stop = stop || !watched;
  }
  for (const std::string& notice : notices) {
    display << notice << '\n';
  }
  display.flush();
  // A worker's error takes precedence over the count of skipped objects, whose notices have been
  // printed by now.
  if (!watched) {
    return watched;
  }
  if (notCopied > 0) {
    return fail(util::formatText("%d objects were not copied", notCopied.load()));
  }
  return {};
}

}  // namespace hollin::client
