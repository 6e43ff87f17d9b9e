/*
 * Enumerates one directory through an open descriptor and hands each entry to a visitor as a path
 * below the root. Names come from the descriptor but paths are built from the root's name, so both
 * must denote the same directory; revision checks on each side of the enumeration tie them
 * together. The first error, from a check, the enumeration or the visitor, ends the visit and is
 * returned.
 */
#include "jps_capability/directory_inventory.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "error/io_error.hpp"
#include "jps_capability/captured_directory.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::headless_jps::directory_inventory {
namespace {

namespace captured = input_capture::captured_directory;

VelmoraError inventory_failure(std::string text) { return VelmoraError::message(std::move(text)); }
std::string inventory_errno_text(int error_number) { return IoError::from_errno(error_number).text(); }

}  // namespace

// Compares a fresh fstat with the expected revision, so the answer concerns the opened directory
// whatever its path names by now.
Status require_descriptor(int descriptor, const StableFingerprintDirectoryRevision& expected, std::string_view label) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    return inventory_failure(fmt::format("cannot inspect {}: {}", label, inventory_errno_text(errno)));
  }
  if (!S_ISDIR(status.st_mode) || StableFingerprintDirectoryRevision::capture(status) != expected) {
    return inventory_failure(fmt::format("{} inventory descriptor changed", label));
  }
  return ok();
}

Status visit_bounded(const std::filesystem::path& root, std::string_view label, std::uint64_t max_entries,
                     bool include_root, const Visitor& visitor) {
  if (root.native().size() > MAX_ROOT_PATH_BYTES) {
    return inventory_failure(fmt::format("{} inventory root exceeds its path bound", label));
  }
  // Taken before the open: a directory swapped in between has another revision and fails the
  // descriptor check that follows.
  const auto revision = TRY(stable_fingerprint_directory_revision(root, label));
  platform::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
  if (!fd) return inventory_failure(fmt::format("cannot open {} inventory: {}", label, inventory_errno_text(errno)));
  TRY(require_descriptor(fd.get(), revision, label));
  TRY(validate_stable_fingerprint_directory_revision(root, label, revision));
  if (include_root) {
    TRY(visitor(root));
    // The visitor runs caller code and may take time, so the path is proved again before any entry
    // is read.
    TRY(validate_stable_fingerprint_directory_revision(root, label, revision));
  }
  auto opened = captured::Dir::read_from(fd.get());
  if (const int* error_number = std::get_if<int>(&opened)) {
    return inventory_failure(fmt::format("cannot enumerate {}: {}", label, inventory_errno_text(*error_number)));
  }
  captured::Dir& dir = std::get<captured::Dir>(opened);
  std::uint64_t visited = 0;
  while (true) {
    captured::DirNext next = dir.next();
    if (const int* error_number = std::get_if<int>(&next)) {
      return inventory_failure(fmt::format("cannot enumerate {}: {}", label, inventory_errno_text(*error_number)));
    }
    if (std::holds_alternative<captured::DirEnd>(next)) break;
    const std::string_view name = std::get<captured::DirEntry>(next).view();
    if (name == "." || name == "..") continue;
    // Tested before the visitor sees the entry: with a bound of 2, a third entry fails the visit
    // after two were delivered, so a caller must discard what it gathered on failure. The root and
    // the dot entries do not count.
    if (visited == max_entries)
      return inventory_failure(fmt::format("{} inventory exceeds its complete entry bound", label));
    TRY(visitor(root / std::string(name)));
    ++visited;
  }
  // Entries already delivered count as a complete listing only once both checks pass.
  TRY(require_descriptor(fd.get(), revision, label));
  TRY(validate_stable_fingerprint_directory_revision(root, label, revision));
  return ok();
}

}  // namespace velmora::headless_jps::directory_inventory
