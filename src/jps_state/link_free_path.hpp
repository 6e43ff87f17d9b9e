#pragma once
// A fast proof that a path is its own canonical form. For an absolute path without empty, "."
// or ".." components, the canonical form equals the path exactly when no component is a
// symbolic link, which one openat2 call with RESOLVE_NO_SYMLINKS shows where realpath reads
// every component. Callers fall back to the full resolution whenever the proof fails, so that
// every refusal keeps its text.

#include <filesystem>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace velmora::headless_jps::link_free_path {

// Absolute, no empty, "." or ".." component, no trailing separator.
bool is_plain_absolute(std::string_view text);
// The path opened with the given flags (close-on-exec added) while no component, the final one
// included, is a symbolic link; an empty descriptor on any failure or for a path that is not
// plain absolute.
platform::UniqueFd open(const std::filesystem::path& path, int flags);
// Whether the path is plain absolute, exists and contains no symbolic link.
bool is_own_canonical_form(const std::filesystem::path& path);

}  // namespace velmora::headless_jps::link_free_path
