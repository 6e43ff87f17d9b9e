#include "ide_runtime/build_cancel_events.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "ide_runtime/case_insensitive_path.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"

namespace velmora::ide_runtime {
namespace {

VelmoraError non_plain_evidence_file(const std::filesystem::path& path) {
  return VelmoraError::message(
      fmt::format("refusing to write IDEA Cancel-click evidence through non-plain file `{}`", paths::display(path)));
}

std::optional<std::filesystem::path> evidence_parent(const std::filesystem::path& path) {
  auto parent = paths::parent(path.native());
  if (!parent || parent->empty()) return std::nullopt;
  return std::filesystem::path(*parent);
}

}  // namespace

std::filesystem::path idea_build_user_cancel_event_path(const std::filesystem::path& project_root) {
  return project_root / ".idea" / "settings" / "system" / "log" / "velmora-build-cancel-events.log";
}

Status validate_idea_build_user_cancel_event_path(const std::filesystem::path& project_root,
                                                  const std::filesystem::path& path) {
  if (!path_is_under(path, project_root)) {
    return VelmoraError::message(
        fmt::format("refusing to write IDEA Cancel-click evidence outside project root: `{}`", paths::display(path)));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
    return non_plain_evidence_file(path);
  }
  const auto parent = evidence_parent(path);
  if (!parent) {
    return VelmoraError::message(
        fmt::format("IDEA Cancel-click evidence path `{}` has no parent directory", paths::display(path)));
  }
  const auto rest = paths::strip_prefix(parent->native(), project_root.native());
  if (!rest) {
    return VelmoraError::message(
        fmt::format("IDEA Cancel-click evidence directory `{}` is outside project root", paths::display(*parent)));
  }
  std::filesystem::path walked = project_root;
  for (const auto& component : *rest) {
    walked /= std::string(component.bytes);
    if (::lstat(walked.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      return VelmoraError::message(fmt::format(
          "refusing to write IDEA Cancel-click evidence through non-plain directory `{}`", paths::display(walked)));
    }
  }
  return ok();
}

Status ensure_idea_build_user_cancel_event_file(const std::filesystem::path& project_root,
                                                const std::filesystem::path& path) {
  TRY(validate_idea_build_user_cancel_event_path(project_root, path));
  const auto parent = evidence_parent(path);
  if (!parent) {
    return VelmoraError::message(
        fmt::format("IDEA Cancel-click evidence path `{}` has no parent directory", paths::display(path)));
  }
  std::error_code ec;
  std::filesystem::create_directories(*parent, ec);
  if (ec) return IoError::from_errno(ec.value());
  TRY(validate_idea_build_user_cancel_event_path(project_root, path));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return ok();

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    return ok();
  }
  if (errno != EEXIST) return VelmoraError::io_last();
  // Something appeared meanwhile: it must be the plain file the validation accepts.
  TRY(validate_idea_build_user_cancel_event_path(project_root, path));
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return non_plain_evidence_file(path);
  return ok();
}

}  // namespace velmora::ide_runtime
