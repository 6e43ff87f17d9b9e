#pragma once
// Bounded reads of the metadata files that decide about an IDE or a Java home (Info.plist,
// product-info.json, build.txt, release, the portable install metadata, misc.xml,
// jdk.table.xml), and the live inputs of one inventory or selection run.
//
// A file over 4 MiB, one that is not a regular file, or one that changes while it is read is
// rejected with the RuntimeSelectionInputRejected error ("{path}: {reason}"); the live inputs
// decide whether a rejection fails the caller or is recorded as a warning and read as
// Unreadable. Everything runs on the caller's thread and blocks only on local file reads.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error/result.hpp"

namespace velmora::ide_runtime {

// The outcome of a bounded read that was not rejected.
struct TextRead {
  struct Text {
    std::string text;  // the whole file, valid UTF-8
  };
  struct Missing {};  // opening failed with not-found
  struct Unreadable {
    IoError error;  // another open/status/read failure, invalid UTF-8, or a collected rejection
  };
  std::variant<Text, Missing, Unreadable> outcome;

  const std::string* text() const noexcept {
    const auto* t = std::get_if<Text>(&outcome);
    return t != nullptr ? &t->text : nullptr;
  }
  bool missing() const noexcept { return std::holds_alternative<Missing>(outcome); }
  bool unreadable() const noexcept { return std::holds_alternative<Unreadable>(outcome); }
};

inline constexpr std::uint64_t kMetadataByteBound = 4'194'304;

namespace selection_text {

// Reads the whole file (symbolic links followed) within the 4-MiB bound, refusing a file that
// is not regular or whose size, content, identity or named binding changes during the read.
// Never blocks on a named pipe.
Result<TextRead> read(const std::filesystem::path& path);

// True when both status records describe the same revision of the same regular file: `b` is a
// regular file and size, modification time, device, inode, mode, owner, group, link count and
// status-change time are equal.
bool same_revision(const struct stat& a, const struct stat& b) noexcept;

}  // namespace selection_text

// The inputs of one inventory or selection run; owned by the function that builds it.
struct LiveInputs {
  std::vector<std::string> rejections;        // recorded rejection warnings (at most 17)
  std::optional<std::filesystem::path> home;  // HOME when set and not empty
  std::filesystem::path project_root;         // empty where no project is involved
  bool collect_rejections = false;

  // Home from the environment, the given project root, rejections not collected.
  static LiveInputs create(std::filesystem::path project_root);
  // HOME as the inputs read it: absent when unset or empty.
  static std::optional<std::filesystem::path> home_from_environment();

  // The bounded read; with collect_rejections a rejection is recorded ("skipped runtime
  // metadata: {}", the 17th and later folded into "additional rejected runtime metadata
  // omitted") and read as Unreadable, otherwise it is returned as the error.
  Result<TextRead> bounded_text(const std::filesystem::path& path);

  // True when the path's status (links followed) can be read.
  bool metadata_exists(const std::filesystem::path& path) const;

  // The wall clock in milliseconds since the Unix epoch; 0 before the epoch.
  std::uint64_t observation_time_ms() const;

  // The first 512 entries of the directory in the order the system lists them ("." and ".."
  // left out, unreadable entries skipped), each joined to the directory; or the error of
  // opening it.
  std::expected<std::vector<std::filesystem::path>, IoError> children(const std::filesystem::path& directory) const;
};

inline constexpr std::size_t kMaxDirectoryChildren = 512;

// Wall clock in milliseconds since the Unix epoch (seconds * 1000 + nanoseconds / 1e6); 0
// before the epoch. Every time the inventory records is taken with it.
std::uint64_t unix_time_millis();

}  // namespace velmora::ide_runtime
