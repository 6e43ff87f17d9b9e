/*
 * Keeps file contents and file revisions in memory, process-wide, for as long as at least one
 * Scope is alive. A lookup takes a fresh status of the path and answers only if the stored
 * revision still equals it, so a changed file is a miss. Callers fill the store through the keep
 * functions, which silently decline what exceeds the bounds. Outside a scope lookups miss and
 * nothing is stored.
 */
#include "jps_state/stable_file_memo.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

namespace velmora::headless_jps::stable_file_memo {
namespace {

namespace fs = std::filesystem;

// The inputs worth keeping are metadata and launcher files; archives are fingerprinted by their
// revision alone and never read here.
constexpr std::uint64_t kFileBound = 16u << 20;
// Room for four files of the largest accepted size; the revision bound below counts entries, not
// bytes.
constexpr std::uint64_t kTotalBound = 64u << 20;
constexpr std::size_t kRevisionBound = 262'144;

// The mutex guards the other members. bytes must equal the summed content sizes in files.
struct Memo {
  std::mutex mutex;
  int scopes = 0;
  std::uint64_t bytes = 0;
  std::map<fs::path, StableFileContents> files;
  std::map<fs::path, StableFingerprintFileRevision> revisions;
};

// The path's revision now, from its own status record, when it is a regular file.
std::optional<StableFingerprintFileRevision> current_revision(const fs::path& path) {
  struct stat status {};
  // A symbolic link is not followed and so counts as not regular.
  if (::fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  return StableFingerprintFileRevision::capture(status);
}

Memo& memo() {
  static Memo instance;
  return instance;
}

}  // namespace

Scope::Scope() {
  const std::lock_guard lock(memo().mutex);
  ++memo().scopes;
}

Scope::~Scope() {
  Memo& m = memo();
  const std::lock_guard lock(m.mutex);
  // Scopes may nest or overlap between threads; only the last one to end empties the store.
  if (--m.scopes == 0) {
    m.files.clear();
    m.revisions.clear();
    m.bytes = 0;
  }
}

bool active() {
  const std::lock_guard lock(memo().mutex);
  return memo().scopes > 0;
}

std::optional<StableFileContents> find(const fs::path& path, std::uint64_t max_bytes, bool allow_empty) {
  Memo& m = memo();
  {
    // A cheap early miss. The lock is dropped before the status call so that slow disk access does
    // not block other threads, hence the second lookup below.
    const std::lock_guard lock(m.mutex);
    if (m.scopes == 0 || !m.files.contains(path)) return std::nullopt;
  }
  const auto now = current_revision(path);
  if (!now) return std::nullopt;
  const std::lock_guard lock(m.mutex);
  const auto kept = m.files.find(path);
  // A stale entry is left in place until keep replaces it or the last scope ends.
  if (kept == m.files.end() || kept->second.revision != *now) return std::nullopt;
  if (now->size > max_bytes || (now->size == 0 && !allow_empty)) return std::nullopt;
  return kept->second;
}

void keep(const fs::path& path, const StableFileContents& contents) {
  if (contents.bytes.size() > kFileBound) return;
  Memo& m = memo();
  const std::lock_guard lock(m.mutex);
  if (m.scopes == 0) return;
  if (const auto earlier = m.files.find(path); earlier != m.files.end()) {
    m.bytes -= earlier->second.bytes.size();
    m.files.erase(earlier);
  }
  // The earlier entry is already gone here. With 60 MiB held, 10 of them for this path, a new 15
  // MiB version would make 65, so it is dropped and 50 remain.
  if (m.bytes + contents.bytes.size() > kTotalBound) return;
  m.bytes += contents.bytes.size();
  m.files.emplace(path, contents);
}

std::optional<StableFingerprintFileRevision> find_revision(const fs::path& path) {
  Memo& m = memo();
  {
    const std::lock_guard lock(m.mutex);
    if (m.scopes == 0 || !m.revisions.contains(path)) return std::nullopt;
  }
  const auto now = current_revision(path);
  if (!now) return std::nullopt;
  const std::lock_guard lock(m.mutex);
  const auto kept = m.revisions.find(path);
  if (kept == m.revisions.end() || kept->second != *now) return std::nullopt;
  return now;
}

void keep_revision(const fs::path& path, const StableFingerprintFileRevision& revision) {
  Memo& m = memo();
  const std::lock_guard lock(m.mutex);
  if (m.scopes == 0) return;
  // At the bound, new paths are turned away but a known path can still be updated.
  if (m.revisions.size() >= kRevisionBound && !m.revisions.contains(path)) return;
  m.revisions.insert_or_assign(path, revision);
}

}  // namespace velmora::headless_jps::stable_file_memo
