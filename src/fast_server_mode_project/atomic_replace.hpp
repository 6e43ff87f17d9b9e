#pragma once
// The one write path of the Fast Server Mode project recipe: one file under a confinement root
// goes from an expected state (absent, or exact bytes) to a replacement state (absent, or new
// bytes), or the call fails without touching it. New bytes go to a hidden sibling, are flushed,
// and are moved into place by one atomic rename (an exchange when a file is replaced, an
// exclusive rename when one is created); the displaced bytes are deleted only when they are
// provably the expected ones, otherwise the exchange is undone and the competing bytes stay.
//
// Private mode is the restoration state's: a 64 MiB bound and mode 0600. Project files: 8 MiB,
// and a replaced file keeps its permission bits. Synchronous, no lock; callers that need
// exclusion between engine runs hold the project lock around it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "fast_server_mode_project/confined_access.hpp"

namespace velmora::fast_server_mode_project {

// ".{file name}.velmora-{pid}-{nanoseconds}-{attempt}"; "fast-server-mode" stands for a name
// that is missing or not UTF-8.
std::string temporary_entry_name(const std::filesystem::path& target, std::uint64_t attempt);

// A reserved hidden sibling with its write descriptor.
struct TemporaryEntry {
  std::string name;
  UniqueFd descriptor;
};
[[nodiscard]] Result<TemporaryEntry> reserve_temporary_entry(const ConfinedTarget& target,
                                                             const std::filesystem::path& path, unsigned permission);

// The name must still be the regular, single-linked file open at `descriptor`.
[[nodiscard]] Status require_confined_name_matches_file(const ConfinedTarget& target, std::string_view name,
                                                        int descriptor, const std::filesystem::path& path,
                                                        std::string_view phase);

// What a file must be to be deleted during clean-up.
struct ConfinedCleanupExpectation {
  std::string sha256;
  std::string_view bytes;  // borrowed
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;

  static ConfinedCleanupExpectation from_entry(const ReadEntry& entry);
  [[nodiscard]] static Result<ConfinedCleanupExpectation> from_file(int descriptor, std::string_view bytes,
                                                                    const std::filesystem::path& path);
  bool matches(const ReadEntry& entry) const;
};

// Deletes the name only when it is read back exactly as expected; anything else is preserved and
// named in the refusal.
[[nodiscard]] Status unlink_confined_entry_if_exact(const std::filesystem::path& root, const ConfinedTarget& target,
                                                    std::string_view name, const ConfinedCleanupExpectation& expected,
                                                    std::uint64_t limit, const std::filesystem::path& path);

// `expected` absent: the file must not exist; `replacement` absent: it is removed. `purpose`
// names the operation in the messages. `before_commit`, when given, runs once the replacement is
// staged; its failure leaves the file as it was and removes the staged entry.
[[nodiscard]] Status replace_path_atomically(const std::filesystem::path& root, const std::filesystem::path& path,
                                             const std::optional<std::string_view>& expected,
                                             const std::optional<std::string_view>& replacement, bool is_private,
                                             std::string_view purpose,
                                             const std::function<Status()>& before_commit = {});

}  // namespace velmora::fast_server_mode_project
