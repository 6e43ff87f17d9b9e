#include "confined_fs/temporary.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "confined_fs/stage_hook.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "text/text.hpp"

namespace velmora::confined_fs {

namespace {

// The wall clock since the epoch in nanoseconds, in decimal ("0" before the epoch). Seconds
// and the nine-digit nanosecond part written side by side are the exact decimal value.
std::string wall_clock_nanos_decimal() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return "0";
  if (now.tv_sec == 0) return fmt::format("{}", now.tv_nsec);
  return fmt::format("{}{:09}", now.tv_sec, now.tv_nsec);
}

Result<void> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> fill_temporary(const ConfinedTarget& target, const PreparedTemporary& temporary,
                            const std::filesystem::path& path, std::string_view bytes, const ConfinedEntry* mode_source,
                            bool is_private, std::string_view label) {
  TRY(write_all(temporary.file.get(), bytes));
  if (is_private) {
    if (::fchmod(temporary.file.get(), 0600) != 0) return IoError::last();
  } else if (mode_source != nullptr) {
    if (::fchmod(temporary.file.get(), mode_source->mode & 07777) != 0) return IoError::last();
  }
  TRY(platform::flush_to_storage(temporary.file.get()));
  return ensure_name_identity(target, temporary.name, temporary.file.get(), is_private, path, label,
                              "after temporary preparation");
}

// Deletes a temporary of ours after a failure, only while its name is still our inode.
Result<void> discard_temporary(const ConfinedTarget& target, const PreparedTemporary& temporary, bool is_private,
                               const std::filesystem::path& path, std::string_view label) {
  return cleanup_owned_name_if_present(target, temporary.name, temporary.file.get(), is_private, path, label);
}

}  // namespace

std::string temporary_name(const std::filesystem::path& target, std::uint64_t counter) {
  const auto name = paths::file_name(target.native());
  const std::string_view shown = name && text::is_valid_utf8(*name) ? *name : std::string_view("confined-target");
  return fmt::format(".{}.velmora-{}-{}-{}", shown, static_cast<std::uint32_t>(::getpid()), wall_clock_nanos_decimal(),
                     counter);
}

Result<PreparedTemporary> prepare_temporary(const ConfinedTarget& target, const std::filesystem::path& path,
                                            std::string_view bytes, const ConfinedEntry* mode_source, bool is_private,
                                            std::string_view label) {
  PreparedTemporary temporary;
  for (std::uint64_t counter = kTemporaryCounterFirst; counter < kTemporaryCounterFirst + kCounterAttempts; ++counter) {
    std::string name = temporary_name(path, counter);
    const int fd =
        ::openat(target.parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temporary = PreparedTemporary{std::move(name), UniqueFd(fd)};
      break;
    }
    if (errno == EEXIST) continue;
    return path_error(label, path, errno);
  }
  if (!temporary.file) {
    return message(label, path, "could not reserve a temporary file in the pinned parent directory");
  }
  auto filled = fill_temporary(target, temporary, path, bytes, mode_source, is_private, label);
  if (!filled)
    return combine_rollback_error(std::move(filled).error(),
                                  discard_temporary(target, temporary, is_private, path, label));
  return temporary;
}

Result<PreparedTemporary> preserve_recovery_copy(const ConfinedTarget& target, const std::filesystem::path& path,
                                                 const ConfinedEntry& entry, bool is_private, std::string_view label) {
  PreparedTemporary copy = TRY(prepare_temporary(target, path, entry.bytes, &entry, is_private, label));
  auto synced = sync_directory(target);
  if (!synced)
    return combine_rollback_error(std::move(synced).error(), discard_temporary(target, copy, is_private, path, label));
  return copy;
}

Result<void> verify_parent_identity(const std::filesystem::path& root, const std::filesystem::path& path,
                                    const ConfinedTarget& held, std::string_view stage, std::string_view label) {
  reach_stage(stage, held.name);
  auto fresh = open_confined_target(root, path, false, false, label);
  if (!fresh) {
    return message(label, path, fmt::format("the parent directory changed {}: {}", stage, fresh.error().text()));
  }
  if (!*fresh) return message(label, path, fmt::format("the parent directory changed {}", stage));
  const struct stat held_st = TRY(fstat_fd(held.parent.get()));
  const struct stat fresh_st = TRY(fstat_fd((*fresh)->parent.get()));
  if (held_st.st_dev != fresh_st.st_dev || held_st.st_ino != fresh_st.st_ino || (*fresh)->name != held.name) {
    return message(label, path, fmt::format("the parent directory changed {}", stage));
  }
  return {};
}

Result<void> cleanup_owned_name_if_present(const ConfinedTarget& target, std::string_view name, int held,
                                           bool is_private, const std::filesystem::path& path, std::string_view label) {
  auto opened = TRY(open_named_file(target, name, path, label));
  if (!opened) return {};
  opened->reset();
  return unlink_identity_bound_name(target, name, held, is_private, path, label);
}

Result<void> unlink_identity_bound_name(const ConfinedTarget& target, std::string_view name, int held, bool is_private,
                                        const std::filesystem::path& path, std::string_view label) {
  TRY(ensure_name_identity(target, name, held, is_private, path, label, "immediately before cleanup"));
  TRY(unlink(target, name));
  const struct stat st = TRY(fstat_fd(held));
  if (st.st_nlink != 0) {
    return message(label, path,
                   fmt::format("cleanup removed the identity-bound name but the inode still has {} link(s); recovery "
                               "data was preserved through another name",
                               st.st_nlink));
  }
  return sync_directory(target);
}

VelmoraError combine_rollback_error(VelmoraError failure, const Result<void>& rollback) {
  if (rollback) return failure;
  return VelmoraError::message(fmt::format("{}; {}", failure.text(), rollback.error().text()));
}

}  // namespace velmora::confined_fs
