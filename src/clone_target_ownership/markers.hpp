#pragma once
// Recognising unfinished clones: a folder that directly holds an active ownership marker (a
// regular file named like one) is a clone target still being written.
//
// Marker names: ".velmora-clone-owner-" + 64 hexadecimal digits (either case) + ".marker" for
// a local clone, ".velmora-account-clone-owner-" + 32 ASCII letters or digits + ".marker" for
// an account clone. A directory or link with such a name is not a marker. The tests read
// directories without any lock and answer for the moment of the listing.

#include <filesystem>
#include <string_view>

#include "error/result.hpp"

namespace velmora::clone_target_ownership {

// True for exactly the two marker name shapes (the name must be valid UTF-8).
bool is_clone_target_ownership_marker_name(std::string_view name) noexcept;

// True when the folder directly holds an active marker. A failed listing, entry or status
// query is its Io error.
Result<bool> has_active_clone_target_ownership_marker(const std::filesystem::path& folder);

// True when the canonical path or any ancestor up to and including the file-system root
// directly holds an active marker. A failed canonicalization or test ends the walk with its
// Io error.
Result<bool> has_active_clone_target_ownership_marker_at_or_above(const std::filesystem::path& path);

}  // namespace velmora::clone_target_ownership
