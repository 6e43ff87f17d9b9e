/*
 * Reads an optional profile file through the confined reader and then requires its bytes to be
 * UTF-8, so callers can treat the result as text.
 */
#include "lightweight_ide/bounded_read.hpp"

#include <fmt/format.h>

#include "confined_fs/read.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::lightweight_ide {

Result<std::optional<std::string>> read_optional_bounded_confined_file(const std::filesystem::path& root,
                                                                       const std::filesystem::path& path,
                                                                       std::uint64_t max_bytes, bool owner_only,
                                                                       std::string_view label) {
  auto bytes = TRY(confined_fs::read_optional_with_policy(
      root, path, confined_fs::ConfinedReadPolicy{.max_bytes = max_bytes, .is_private = owner_only}, label));
  // An absent file skips this check and is returned as an empty optional, which keeps it distinct
  // from a file that exists but is empty.
  if (bytes && !text::is_valid_utf8(*bytes)) {
    return std::unexpected(
        VelmoraError::message(fmt::format("Lightweight IDE {} `{}` is not UTF-8", label, paths::display(path))));
  }
  return bytes;
}

}  // namespace velmora::lightweight_ide
