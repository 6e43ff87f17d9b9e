#pragma once
// The STAGE payload one build hands to the preloaded controller: a TAB-separated header with the
// scope, test and error-check semantics, Application and execution session, then the encoded
// changed and deleted paths of an incremental build and the scope's module names. Every scope or
// delta the controller could misread is refused; bounds are checked while the text grows.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "jps_launch/build_scope.hpp"

namespace velmora::headless_jps {

enum class PayloadMode : std::uint8_t { Incremental, Rescan };

struct SourceDelta {
  std::vector<std::filesystem::path> changed;
  std::vector<std::filesystem::path> deleted;
};

inline constexpr std::size_t PAYLOAD_MAX_PATHS = 100'000;
inline constexpr std::size_t PAYLOAD_MAX_PATH_BYTES = 8'388'608;
inline constexpr std::size_t PAYLOAD_MAX_BYTES = 16'777'216;

// Reads no file; the ordinal counts only in incremental mode.
Result<std::string> render_scoped_build_payload(PayloadMode mode, std::int64_t ordinal, const SourceDelta& delta,
                                                const std::filesystem::path& project_root,
                                                const ResolvedBuildScope& scope);

}  // namespace velmora::headless_jps
