#pragma once
// The code inspections Studio keeps running in a project while the Lightweight IDE mode is on:
// 13 ids in byte order, each with the profile entry inserted when a profile does not list it.
#include <span>
#include <string_view>

namespace velmora::lightweight_ide {

struct AllowlistedInspection {
  std::string_view id;
  std::string_view inspection_template;  // lines joined by one line feed, no final one
};

// The allowlist, sorted by id byte for byte.
std::span<const AllowlistedInspection> lightweight_inspection_allowlist();

// True exactly when `id` is one of the allowlisted ids (case-sensitive).
bool lightweight_inspection_is_allowlisted(std::string_view id);

}  // namespace velmora::lightweight_ide
