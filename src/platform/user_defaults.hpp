#pragma once
// Reading one application preference, the stand-in for Core Foundation's application values:
// the app's user-defaults file (user_defaults_store.hpp) of the domain. Synchronous, no lock.

#include <optional>
#include <string_view>

namespace velmora::platform {

// The Boolean stored under `key` in `domain`'s user-defaults file. Nothing when the file is
// absent, unreadable, not a regular file owned by the effective user, writable by group or
// others, not one JSON object of the store's form, or when the value is absent or not a Boolean.
std::optional<bool> copy_app_boolean_value(std::string_view key, std::string_view domain);

}  // namespace velmora::platform
