#pragma once
// The window each Codex thread was last proved to be shown in, so the next request to open that
// session tries it first instead of rediscovering every window. A remembered window is worth
// something only while its Codex process is the same instance (process id and launch date) and no
// other thread has since been proved to own it: entries of a process generation that is no longer
// live go at every lookup, and recording a thread's window drops any other thread's entry for the
// same window. Bounded by a capacity; the entry recorded longest ago goes first (lookups do not
// refresh it). A plain value; the router keeps it on the main actor.
//
// Thread ids are UUID texts in their canonical upper-case form. A launch date that is not known
// (absent) never matches, the way a date that is not finite never equals another.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "codex_routing/codex_log_window_snapshot.hpp"

namespace velmora::mac {

template <class Value, class NativeWindowIdentity>
class CodexVerifiedThreadWindowCandidateCache {
 public:
  struct Entry {
    std::int32_t processID = 0;
    CodexDate processLaunchDate;
    std::int64_t rendererWindowID = 0;
    NativeWindowIdentity nativeWindowIdentity;
    Value value;
    std::uint64_t recency = 0;
  };

  explicit CodexVerifiedThreadWindowCandidateCache(std::int64_t capacity) : capacity_(capacity) {}

  // The thread's remembered value, after dropping every entry whose process generation is not
  // among the live ones (process id to its launch date, absent when unknown).
  std::optional<Value> value(const std::string& threadID,
                             const std::map<std::int32_t, std::optional<CodexDate>>& liveProcessLaunchDates) {
    std::erase_if(entries_, [&](const auto& item) {
      const auto live = liveProcessLaunchDates.find(item.second.processID);
      return live == liveProcessLaunchDates.end() || !live->second || *live->second != item.second.processLaunchDate;
    });
    const auto it = entries_.find(threadID);
    if (it == entries_.end()) return std::nullopt;
    return it->second.value;
  }

  void record(Value value, const std::string& threadID, std::int32_t processID,
              std::optional<CodexDate> processLaunchDate, std::int64_t rendererWindowID,
              NativeWindowIdentity nativeWindowIdentity) {
    if (capacity_ < 1 || processID <= 0 || !processLaunchDate || rendererWindowID <= 0) {
      remove(threadID);
      return;
    }
    // One window shows one thread: another thread's entry for the same window is out of date.
    std::erase_if(entries_, [&](const auto& item) {
      if (item.first == threadID) return false;
      const Entry& other = item.second;
      const bool sameGeneration = other.processID == processID && other.processLaunchDate == *processLaunchDate;
      return sameGeneration &&
             (other.rendererWindowID == rendererWindowID || other.nativeWindowIdentity == nativeWindowIdentity);
    });
    ++nextRecency_;  // wraps at the top of the range
    entries_.insert_or_assign(threadID, Entry{processID, *processLaunchDate, rendererWindowID,
                                              std::move(nativeWindowIdentity), std::move(value), nextRecency_});
    while (static_cast<std::int64_t>(entries_.size()) > capacity_) {
      // The map is ordered by thread id, so the first of equal recencies sorts first by id.
      const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.recency < b.second.recency;
      });
      entries_.erase(oldest);
    }
  }

  void remove(const std::string& threadID) { entries_.erase(threadID); }

  // Forgets every entry of the process (it terminated).
  void invalidate(std::int32_t processID) {
    std::erase_if(entries_, [&](const auto& item) { return item.second.processID == processID; });
  }

  const std::map<std::string, Entry>& entries() const { return entries_; }
  std::int64_t capacity() const { return capacity_; }

 private:
  std::int64_t capacity_;
  std::map<std::string, Entry> entries_;
  std::uint64_t nextRecency_ = 0;
};

}  // namespace velmora::mac
