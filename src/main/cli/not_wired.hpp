#pragma once
// The subcommands whose feature is not built yet. Their branch runs the checks that need only
// the command line (and the configuration), then fails with `not_wired_error`. A subcommand of a
// group is named with its group ("transfer register"). A subcommand leaves this list when its
// feature is wired; the list only shrinks.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace velmora::cli {

inline constexpr std::array<std::string_view, 0> not_wired_subcommands = {};

inline bool is_not_wired(std::string_view name) {
  return std::find(not_wired_subcommands.begin(), not_wired_subcommands.end(), name) != not_wired_subcommands.end();
}

inline VelmoraError not_wired_error(std::string_view name) {
  return VelmoraError::message("subcommand `" + std::string(name) + "` is not wired to its feature yet");
}

}  // namespace velmora::cli
