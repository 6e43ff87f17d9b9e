/*
 * Turns a project path into a plan for running its `gwb` script: a held project directory, a bound
 * Java home and Node toolchain, an unlinked snapshot of the script, and the minify setting read
 * from the Studio settings. Preparation opens the directory once and, between the steps, proves
 * that the path still leads to that same directory. The script and the settings are reached
 * through descriptors and not through the path. Before starting a child, the caller must run the
 * plan's own revalidation, because time may have passed since it was prepared.
 */
#include "commands/web_resources/bound_plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>

#include "commands/build/build_guards.hpp"
#include "commands/build/project_build_task_root.hpp"
#include "commands/studio/studio_settings_binding.hpp"
#include "ide_runtime/java_selection.hpp"
#include "paths/display.hpp"
#include "platform/path_query.hpp"
#include "platform/random.hpp"
#include "platform/temp_root.hpp"
#include "platform/write_all.hpp"
#include "text/text.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

// O_NOFOLLOW refuses a symbolic link in the last path component only; links in earlier components
// are still followed.
constexpr int kPlanDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
// Attempts are used up only by names that already exist; another open error ends the loop at once.
constexpr int kSnapshotAttempts = 32;
constexpr std::string_view kBuildSlotLabel = "Web Resources";

std::string plan_shown(const fs::path& path) { return paths::display(path); }

Result<struct stat> plan_fstat_io(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(VelmoraError::io_last());
  return st;
}

// Size and times are not compared, since a directory's modification time changes whenever a file
// is created in it.
bool plan_same_identity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_nlink == b.st_nlink &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid;
}

VelmoraError path_changed(const fs::path& root) {
  return VelmoraError::message(
      fmt::format("Web Resources project path `{}` changed after its directory was bound", plan_shown(root)));
}

Status claim_build_slot(const fs::path& root) { return ensure_project_build_slot_for(root, std::nullopt, kBuildSlotLabel, false); }

}  // namespace

// Takes plain mode and owner values, so callers pass what they got from fstat on a descriptor.
// Mode 0755 passes; 0775 is refused because 0775 & 0022 leaves 0020.
Status validate_bound_web_resources_directory(const fs::path& project_root, std::uint32_t mode, std::uint32_t owner) {
  if (!S_ISDIR(mode) || owner != ::geteuid() || (mode & 0022) != 0) {
    return std::unexpected(VelmoraError::message(fmt::format(
        "Web Resources project directory `{}` must be a current-user-owned real directory that is not group/other "
        "writable",
        plan_shown(project_root))));
  }
  return {};
}

// A held descriptor keeps pointing at its directory even after a rename, so it can't show by
// itself that the path was redirected. The path is therefore opened afresh and both directories
// are compared. Success holds for this moment only, which is why callers repeat the check around
// their steps.
Status revalidate_bound_web_resources_project_path(const fs::path& project_root, int directory_fd) {
  const auto bound = TRY(plan_fstat_io(directory_fd));
  TRY(validate_bound_web_resources_directory(project_root, bound.st_mode, bound.st_uid));
  platform::UniqueFd fresh(::open(project_root.c_str(), kPlanDirectoryFlags));
  if (!fresh) return std::unexpected(path_changed(project_root));
  const auto now = TRY(plan_fstat_io(fresh.get()));
  TRY(validate_bound_web_resources_directory(project_root, now.st_mode, now.st_uid));
  if (!plan_same_identity(bound, now)) return std::unexpected(path_changed(project_root));
  return {};
}

Result<fs::path> project_web_resources_java_home(const fs::path& project_root) {
  auto runtime = TRY(ide_runtime::resolve_intellij_java_runtime(project_root, nullptr));
  // No Java home is an error and not a reason to fall back, so the build can't silently run on
  // whichever Java the environment offers.
  if (!runtime.java_home) {
    return std::unexpected(VelmoraError::message(fmt::format(
        "Web Resources requires a configured IntelliJ Project SDK for `{}`; refusing to use ambient Java",
        plan_shown(project_root))));
  }
  return *runtime.java_home;
}

Result<std::string> read_bounded_web_resources_wrapper(const fs::path& project_root, int wrapper_fd) {
  // The same descriptor is read twice by the caller, and the first read leaves the offset at the
  // end. Without this rewind the second read would return nothing.
  if (::lseek(wrapper_fd, 0, SEEK_SET) < 0) return std::unexpected(VelmoraError::io_last());
  const auto st = TRY(plan_fstat_io(wrapper_fd));
  std::string bytes;
  // The reported size is just a hint for the allocation, clamped to between zero and the limit;
  // the loop below reads until end of file whatever it says.
  bytes.reserve(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), kWebResourcesWrapperLimit));
  char buffer[65536];
  while (bytes.size() <= kWebResourcesWrapperLimit) {
    // Asks for up to one byte beyond the limit, so a file that is too large can be told from one
    // that fits exactly. With a limit of 10, a file of 10 bytes ends normally, while a larger one
    // yields 11 bytes and is refused without reading the rest.
    const std::size_t want = std::min(sizeof buffer, kWebResourcesWrapperLimit + 1 - bytes.size());
    const ssize_t n = ::read(wrapper_fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(VelmoraError::io_last());
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (bytes.size() > kWebResourcesWrapperLimit) {
    return std::unexpected(VelmoraError::message(fmt::format("Web Resources wrapper for `{}` exceeds the {} byte safety limit",
                                                             plan_shown(project_root), kWebResourcesWrapperLimit)));
  }
  return bytes;
}

Status validate_web_resources_wrapper_source(const fs::path& project_root, std::string_view bytes) {
  // Without a newline, find returns npos and the whole text counts as the first line. An empty
  // script then fails the comparison below.
  std::string_view first = bytes.substr(0, bytes.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  // The match is exact, so `#!/bin/sh -e` or a bash line is refused. One trailing carriage return
  // was dropped for the comparison alone; the bytes themselves stay as they are.
  if (first != "#!/bin/sh" && first != "#!/usr/bin/env sh") {
    return std::unexpected(VelmoraError::message(
        fmt::format("Web Resources wrapper for `{}` must be a POSIX sh script", plan_shown(project_root))));
  }
  if (bytes.find('\0') != std::string_view::npos) {
    return std::unexpected(VelmoraError::message(
        fmt::format("Web Resources wrapper for `{}` contains unsupported NUL bytes", plan_shown(project_root))));
  }
  return {};
}

// Writes the checked bytes to a new temporary file, opens it a second time for reading, and
// removes its name. The caller gets a read-only descriptor at offset zero to a file that no path
// leads to, and the file's storage is freed once the last descriptor to it closes.
Result<platform::UniqueFd> create_anonymous_web_resources_snapshot(const fs::path& project_root, std::string_view bytes) {
  // The path is resolved first because the open below refuses a symbolic link as its last
  // component, and a temporary directory may be one.
  const auto temporary = TRY(platform::canonicalize(platform::temporary_directory()));
  platform::UniqueFd directory(::open(temporary.c_str(), kPlanDirectoryFlags));
  if (!directory) return std::unexpected(VelmoraError::io_last());
  const auto dir_st = TRY(plan_fstat_io(directory.get()));
  const bool sticky = (dir_st.st_mode & S_ISVTX) != 0;
  // Others must not be able to rename or remove the file while it has a name. A shared directory
  // of mode 1777 passes by its sticky bit and an own directory of 0700 by its mode; an own 0755
  // without the sticky bit is refused, and so is another user's directory without it.
  const bool acceptable = S_ISDIR(dir_st.st_mode) &&
                          (dir_st.st_uid == ::geteuid() ? (sticky || (dir_st.st_mode & 0077) == 0) : sticky);
  if (!acceptable) {
    return std::unexpected(VelmoraError::message(fmt::format(
        "Web Resources temporary directory `{}` must be private or use sticky-file ownership protection", plan_shown(temporary))));
  }
  std::string name;
  platform::UniqueFd writer;
  for (int attempt = 0; attempt < kSnapshotAttempts && !writer; ++attempt) {
    unsigned char random[8];
    TRY(platform::fill_random(random));
    std::uint64_t value = 0;
    // Folds eight random bytes into one 64-bit number, first byte highest, which prints as 16 hex
    // digits.
    for (unsigned char byte : random) value = (value << 8) | byte;
    name = fmt::format("{}{:016x}.tmp", kWebResourcesSnapshotPrefix, value);
    // O_EXCL makes the open fail if the name is taken, so an existing file is not reused; EEXIST
    // leads to a new random name.
    writer.reset(::openat(directory.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!writer && errno != EEXIST) return std::unexpected(VelmoraError::io_last());
  }
  if (!writer) {
    return std::unexpected(VelmoraError::message(
        fmt::format("Web Resources could not allocate a private wrapper snapshot for `{}`", plan_shown(project_root))));
  }
  platform::UniqueFd reader;
  const auto finish = [&]() -> Status {
    // The umask can take bits away from the mode given to openat, while the check below demands
    // exactly 0600.
    if (::fchmod(writer.get(), 0600) != 0) return std::unexpected(VelmoraError::io_last());
    TRY(platform::write_all(writer.get(), bytes));
    reader.reset(::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!reader) return std::unexpected(VelmoraError::io_last());
    const auto w = TRY(plan_fstat_io(writer.get()));
    const auto r = TRY(plan_fstat_io(reader.get()));
    // The reader was opened by name, so matching identities prove that it reached the file just
    // written and not a replacement. The size check confirms that all the bytes are there.
    if (!plan_same_identity(w, r) || !S_ISREG(r.st_mode) || r.st_nlink != 1 || (r.st_mode & 07777) != 0600 ||
        r.st_uid != ::geteuid() || static_cast<std::size_t>(r.st_size) != bytes.size()) {
      return std::unexpected(VelmoraError::message(fmt::format(
          "Web Resources could not create a private immutable wrapper snapshot for `{}`", plan_shown(project_root))));
    }
    if (::unlinkat(directory.get(), name.c_str(), 0) != 0) return std::unexpected(VelmoraError::io_last());
    // A link count of zero shows that no other name, such as a hard link made in the meantime,
    // still leads to the file.
    if (TRY(plan_fstat_io(reader.get())).st_nlink != 0) {
      return std::unexpected(VelmoraError::message(
          fmt::format("Web Resources wrapper snapshot for `{}` remained path-addressable", plan_shown(project_root))));
    }
    return {};
  };
  // The name may still exist or may already be gone, so the result of this removal is ignored and
  // the first error is the one returned.
  if (auto done = finish(); !done) {
    (void)::unlinkat(directory.get(), name.c_str(), 0);
    return std::unexpected(std::move(done.error()));
  }
  // `writer` closes on return, which leaves the caller without a writable descriptor from here.
  return reader;
}

// Copies `gwb` so that the later run does not depend on the file in the project. Name, descriptor,
// content and directory are each checked before and after the copy, and a difference is refused,
// not retried. The snapshot is made last, from bytes that passed all the checks.
Result<platform::UniqueFd> prepare_bound_project_web_resources_wrapper(const fs::path& project_root, int directory_fd) {
  const auto dir_before = TRY(plan_fstat_io(directory_fd));
  TRY(validate_bound_web_resources_directory(project_root, dir_before.st_mode, dir_before.st_uid));
  // O_NONBLOCK keeps the open from waiting on a FIFO named `gwb`; the S_ISREG check then refuses
  // it.
  platform::UniqueFd wrapper(::openat(directory_fd, "gwb", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!wrapper) return std::unexpected(VelmoraError::io_last());
  const auto opened = TRY(plan_fstat_io(wrapper.get()));
  if (!S_ISREG(opened.st_mode) || opened.st_nlink != 1 || opened.st_uid != ::geteuid()) {
    return std::unexpected(VelmoraError::message(fmt::format(
        "Web Resources wrapper for `{}` must be a current-user-owned regular single-link file", plan_shown(project_root))));
  }
  struct stat named {};
  if (::fstatat(directory_fd, "gwb", &named, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(VelmoraError::io_last());
  // The name is looked up again after the open, to prove that it still leads to the file held.
  if (named.st_nlink != 1 || !plan_same_identity(named, opened)) {
    return std::unexpected(VelmoraError::message(
        fmt::format("Web Resources wrapper changed while it was bound for `{}`", plan_shown(project_root))));
  }
  const auto first = TRY(read_bounded_web_resources_wrapper(project_root, wrapper.get()));
  const auto after_first = TRY(plan_fstat_io(wrapper.get()));
  const auto second = TRY(read_bounded_web_resources_wrapper(project_root, wrapper.get()));
  const auto after_second = TRY(plan_fstat_io(wrapper.get()));
  // Equal texts alone would miss a change that was undone between the reads, so size, mtime and
  // ctime must match too.
  if (first != second || !same_unix_content_metadata(opened, after_first) ||
      !same_unix_content_metadata(after_first, after_second)) {
    return std::unexpected(VelmoraError::message(
        fmt::format("Web Resources wrapper changed while it was copied for `{}`", plan_shown(project_root))));
  }
  TRY(validate_web_resources_wrapper_source(project_root, second));
  struct stat again {};
  if (::fstatat(directory_fd, "gwb", &again, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(VelmoraError::io_last());
  // Catches a `gwb` replaced by rename during the reads: the held file would look unchanged, but
  // the name would lead to another inode.
  if (!plan_same_identity(again, after_second) || !plan_same_identity(again, named)) {
    return std::unexpected(VelmoraError::message(fmt::format(
        "Web Resources wrapper changed while its immutable snapshot was prepared for `{}`", plan_shown(project_root))));
  }
  const auto dir_after = TRY(plan_fstat_io(directory_fd));
  if (!validate_bound_web_resources_directory(project_root, dir_after.st_mode, dir_after.st_uid) ||
      !plan_same_identity(dir_before, dir_after)) {
    return std::unexpected(VelmoraError::message(
        fmt::format("Web Resources project directory changed while it was bound for `{}`", plan_shown(project_root))));
  }
  return create_anonymous_web_resources_snapshot(project_root, second);
}

// The order matters: the directory is bound first, and each later step is followed by a proof
// before its result is built upon. Several steps take the path and not the descriptor, so without
// the proofs one of them could have worked on a directory swapped in meanwhile.
Result<BoundProjectWebResourcesPlan> prepare_project_web_resources_bound_from_path(const fs::path& path) {
  const auto checked = TRY(validate_project_build_task_root(path));
  platform::UniqueFd first(::open(checked.c_str(), kPlanDirectoryFlags));
  if (!first) return std::unexpected(VelmoraError::io_last());
  // Validated again after the open, so the root used from here on was resolved while the directory
  // was already held.
  const auto root = TRY(validate_project_build_task_root(checked));
  TRY(revalidate_bound_web_resources_project_path(root, first.get()));
  // The duplicate goes into the plan and refers to the same open directory; `first` closes when
  // this function returns.
  auto directory = TRY(process::duplicate_cloexec_fd_at_least_three(first.get()));
  const int fd = directory.get();
  const auto prove = [&] { return revalidate_bound_web_resources_project_path(root, fd); };
  TRY(prove());
  TRY(claim_build_slot(root));
  TRY(prove());
  const auto java_home_path = TRY(project_web_resources_java_home(root));
  TRY(prove());
  auto java_home = TRY(process::BoundJavaHome::bind(java_home_path));
  TRY(prove());
  auto node = TRY(process::BoundProjectNodeToolchain::bind(root, fd));
  TRY(prove());
  const bool minify = TRY(studio_minify_web_resources_bound(root, fd));
  TRY(prove());
  auto snapshot = TRY(prepare_bound_project_web_resources_wrapper(root, fd));
  TRY(prove());
  // The slot is claimed a second time because the steps since the first claim may take a while.
  TRY(claim_build_slot(root));
  TRY(prove());
  return BoundProjectWebResourcesPlan{root, std::move(java_home), std::move(node), std::move(directory),
                                      std::move(snapshot), minify};
}

// The slot check works on the path, so the path is proved both before and after it. A failure
// means the plan must not be run.
Status BoundProjectWebResourcesPlan::revalidate_for_run() const {
  TRY(revalidate_bound_web_resources_project_path(project_root, project_directory.get()));
  TRY(claim_build_slot(project_root));
  return revalidate_bound_web_resources_project_path(project_root, project_directory.get());
}

// Returns true, meaning minify, when the settings are missing or unusable; an error is kept for
// settings that changed while being looked at or can't be understood. An absent level must be
// proved absent, because a directory caught in the middle of a swap would otherwise pass for a
// project without settings.
Result<bool> studio_minify_web_resources_bound(const fs::path& project_root, int directory_fd) {
  TRY(revalidate_bound_web_resources_project_path(project_root, directory_fd));
  const fs::path display = project_root / ".idea/settings/config/options/studio_settings.xml";
  std::vector<BoundStudioSettingsLevel> chain;
  int parent = directory_fd;
  for (const char* name : {".idea", "settings", "config", "options"}) {
    auto opened = open_bound_studio_settings_directory_at(parent, name);
    if (opened.kind == BoundStudioSettingsOpen::Kind::absent) {
      TRY(prove_bound_studio_settings_absence(project_root, directory_fd, chain, parent, name, display));
      return true;
    }
    if (opened.kind == BoundStudioSettingsOpen::Kind::unusable) return true;
    chain.push_back({name, std::move(opened.fd), opened.metadata});
    // The raw number stays valid when the vector grows, since moving a UniqueFd hands over the
    // same descriptor. `chain` must stay alive for as long as `parent` is used.
    parent = chain.back().fd.get();
  }
  auto file = open_bound_studio_settings_file_at(parent);
  if (file.kind == BoundStudioSettingsOpen::Kind::absent) {
    TRY(prove_bound_studio_settings_absence(project_root, directory_fd, chain, parent, "studio_settings.xml", display));
    return true;
  }
  if (file.kind == BoundStudioSettingsOpen::Kind::unusable) return true;
  const auto bytes = TRY(read_bound_studio_settings_file(file.fd.get(), display));
  // The file joins the chain after the read, so the check below also proves that its name still
  // leads to the file the bytes came from.
  chain.push_back({"studio_settings.xml", std::move(file.fd), file.metadata});
  TRY(revalidate_bound_studio_settings_chain(project_root, directory_fd, chain, display));
  if (!text::is_valid_utf8(bytes)) {
    return std::unexpected(VelmoraError::message(
        fmt::format("Studio settings `{}` are not valid UTF-8: invalid UTF-8 sequence", plan_shown(display))));
  }
  return parse_studio_minify_web_resources(display, bytes);
}

// A missing component or attribute means true. Letter case is ignored, so `FALSE` gives false, but
// `0` or an empty value is an error and not a silent default.
Result<bool> parse_studio_minify_web_resources(const fs::path& display_path, std::string_view text) {
  auto document = xml_metadata::parse_settings_file(text);
  if (!document) return std::unexpected(document.error().to_velmora_error());
  std::optional<xml_metadata::Node> found;
  for (const auto node : document->root().descendants()) {
    if (!node.is_element() || node.tag_name() != "component" || node.attribute("name") != "StudioSettings") continue;
    // With two components there is no rule for which one counts, so the file is refused even if
    // both hold the same value.
    if (found) {
      return std::unexpected(VelmoraError::message(fmt::format(
          "Studio settings `{}` contain multiple StudioSettings components", plan_shown(display_path))));
    }
    found = node;
  }
  if (!found) return true;
  const auto value = found->attribute("MinifyWebResources");
  if (!value) return true;
  if (text::ascii_iequals(*value, "false")) return false;
  if (text::ascii_iequals(*value, "true")) return true;
  return std::unexpected(VelmoraError::message(fmt::format("Studio setting MinifyWebResources has unsupported value `{}` in {}",
                                                           *value, plan_shown(display_path))));
}

}  // namespace velmora::commands
