#pragma once
// Two independent steps of one moment run at once: each reads a whole file, and a restore's
// time is mostly such reads. The outcome is what running them one after the other would give.

#include <functional>
#include <optional>
#include <string_view>

#include "error/result.hpp"

namespace velmora::database_restore {

// Runs `second` on a task of its own (named `name`) while `first` runs on the calling thread,
// joins it, and returns `first`'s failure, else `second`'s. When no thread can be had, `second`
// runs after `first`. Both must be safe to run beside each other.
Status side_by_side(std::string_view name, const std::function<Status()>& first, const std::function<Status()>& second);

}  // namespace velmora::database_restore
