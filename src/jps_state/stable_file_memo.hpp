#pragma once
// Identity first: while a memo scope is open, a stable file read in full once is not read again
// as long as its status record gives the same revision (size, modification and status-change
// times, device, inode, mode, link count); its bytes come from memory and are hashed as before,
// so every fingerprint stays the same. Any write to the file changes its times and so its
// revision. A file fingerprinted by its revision alone is likewise proved once and then checked
// by its status record. For a process that fingerprints the same inputs over and over (the Build
// Accelerator's watches); outside a scope every read goes to the file. Thread-safe.

#include <filesystem>
#include <optional>

#include "jps_state/stable_fingerprint.hpp"

namespace velmora::headless_jps::stable_file_memo {

class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

// The remembered contents when a scope is open, the file still has their revision and they fit
// the caller's bounds; else none (read the file).
std::optional<StableFileContents> find(const std::filesystem::path& path, std::uint64_t max_bytes, bool allow_empty);
// Keeps a stable read's contents while a scope is open (small files only).
void keep(const std::filesystem::path& path, const StableFileContents& contents);
// Whether a scope is open: a stream may then read its file whole to keep it.
bool active();

// The same for a file fingerprinted by its revision alone (its path metadata): the revision it
// still has, when a scope remembers the path proved with exactly that revision; else none.
std::optional<StableFingerprintFileRevision> find_revision(const std::filesystem::path& path);
void keep_revision(const std::filesystem::path& path, const StableFingerprintFileRevision& revision);

}  // namespace velmora::headless_jps::stable_file_memo
