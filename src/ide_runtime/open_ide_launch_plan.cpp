// The Studio launch plan and the guarded writer of its prepared files.

#include "ide_runtime/open_ide_launch_plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "ide_runtime/open_ide_runtime.hpp"
#include "paths/display.hpp"
#include "platform/read_file.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::ide_runtime {

namespace {

namespace fs = std::filesystem;

bool is_plain_regular_entry(const fs::path& path, struct stat* out = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (out != nullptr) *out = st;
  return true;
}

bool is_real_directory_entry(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

VelmoraError prepared_file_changed(const fs::path& path) {
  return VelmoraError::message(
      fmt::format("Studio logging settings changed after preparation: `{}`; retry with the current settings",
                  paths::display(path)));
}

Status ensure_prepared_parent(const fs::path& parent) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return IoError::from_errno(ec.value());
  return ok();
}

Status write_all_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return VelmoraError::io_last();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok();
}

Status replace_prepared_file_atomically(const fs::path& path, std::string_view contents) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) {
    return VelmoraError::message(fmt::format(
        "cannot atomically write Studio settings file `{}` without a parent directory", paths::display(path)));
  }
  TRY(ensure_prepared_parent(parent));
  std::string name = path.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) name = "settings";
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos =
      now.count() < 0
          ? 0ULL
          : static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  const fs::path temporary = parent / fmt::format(".{}.{}.{}.tmp", name, ::getpid(), nanos);
  platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return VelmoraError::io_last();
  const auto discard = [&](VelmoraError error) -> Status {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all_bytes(fd.get(), contents); !written) return discard(std::move(written.error()));
  if (::fsync(fd.get()) != 0) return discard(VelmoraError::io_last());
  if (::close(fd.release()) != 0) return discard(VelmoraError::io_last());
  if (::rename(temporary.c_str(), path.c_str()) != 0) return discard(VelmoraError::io_last());
  // The rename is durable once the directory is.
  platform::UniqueFd directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory) (void)::fsync(directory.get());
  return ok();
}

}  // namespace

Result<OpenIdeLaunchPlan> open_ide_launch_plan(const IdeInstallation& installation, const fs::path& project_root,
                                               const std::optional<std::string>& java_home,
                                               const StudioProfileDefaults& profile_defaults) {
  std::optional<fs::path> wrapper;
  for (const char* name : {"gwb", "gwb.sh"}) {
    if (is_plain_regular_entry(project_root / name)) {
      wrapper = project_root / name;
      break;
    }
  }
  if (!wrapper) {
    if (profile_defaults.legacy_launchers_present) {
      return VelmoraError::message(
          "project has legacy Studio launchers but no safe Engine-owned Studio launch plan was resolved");
    }
    return VelmoraError::message(
        "project has no project-local gwb/gwb.sh Studio wrapper; refusing to open IntelliJ project directly");
  }
  OpenIdeLaunchPlan plan;
  struct stat st {};
  const bool executable = is_plain_regular_entry(*wrapper, &st) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  if (!executable) plan.command.emplace_back("/bin/sh");
  plan.command.push_back(paths::display(*wrapper));
  plan.command.emplace_back("--no-daemon");
  plan.command.emplace_back("studio");

  const fs::path contents = fs::path(installation.app_path) / "Contents";
  if (is_real_directory_entry(contents)) plan.environment["IDEA_HOME"] = paths::display(contents);
  if (java_home) {
    plan.environment["JAVA_HOME"] = *java_home;
    plan.environment["PROJECT_JAVA_HOME"] = *java_home;
    if (const auto feature = java_home_feature_version(*java_home)) {
      plan.environment[fmt::format("JAVA{}_HOME", *feature)] = *java_home;
      plan.environment[fmt::format("JAVA{}_AMD64_HOME", *feature)] = *java_home;
    }
  }
  plan.working_directory = project_root;
  plan.launch_kind = std::string(kProjectGwbStudioLaunchKind);
  return plan;
}

Status write_open_ide_prepared_file(const OpenIdePreparedFile& file) {
  const fs::path& path = file.path;
  if (!std::holds_alternative<ExpectedUnchecked>(file.expected_current)) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return VelmoraError::io_last();
      if (std::holds_alternative<ExpectedMatches>(file.expected_current)) return prepared_file_changed(path);
    } else {
      if (!S_ISREG(st.st_mode)) {
        return VelmoraError::message(
            fmt::format("refusing to replace non-plain Studio logging settings `{}`", paths::display(path)));
      }
      const auto current = TRY(platform::read_utf8_file(path));
      const auto* expected = std::get_if<ExpectedMatches>(&file.expected_current);
      if (expected == nullptr || expected->text != current) return prepared_file_changed(path);
    }
  }
  if (!path.parent_path().empty()) TRY(ensure_prepared_parent(path.parent_path()));
  return replace_prepared_file_atomically(path, file.contents);
}

Status prepare_open_ide_launch_plan(const OpenIdeLaunchPlan& plan) {
  for (const auto& file : plan.prepared_files) TRY(write_open_ide_prepared_file(file));
  return ok();
}

}  // namespace velmora::ide_runtime
