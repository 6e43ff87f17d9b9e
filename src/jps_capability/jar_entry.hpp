#pragma once
// One entry of an untrusted JAR, read or tested for, without trusting the archive's framing.
//
// The JAR is opened as a stable file and its central directory streamed through the thread's
// inspection scratch. Multi-disk archives, inconsistent ZIP64 records, duplicate or ambiguous
// names, local headers that disagree with the directory and data descriptors that disagree are
// refused; in read mode so is any encrypted or unsupported entry anywhere in the archive. A change
// of the file during the call is reported in preference to any other failure. Synchronous; takes
// no lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::headless_jps::jar_entry {

inline constexpr std::uint64_t READ_JAR_MAX_BYTES = 536'870'912;
inline constexpr std::uint64_t CONTAINS_JAR_MAX_BYTES = 1'073'741'824;
inline constexpr std::uint64_t MAX_ENTRIES = 1'000'000;

// The entry's exact bytes (1 to max_bytes of them), nothing when the JAR has no such entry.
Result<std::optional<std::string>> read(const std::filesystem::path& jar_path, std::string_view entry_name,
                                        std::uint64_t max_bytes);
// Whether the JAR holds exactly one well-formed entry of that name.
Result<bool> contains(const std::filesystem::path& jar_path, std::string_view entry_name);

}  // namespace velmora::headless_jps::jar_entry
