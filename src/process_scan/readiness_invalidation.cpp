/*
 * Withdraws the login readiness of one project and Application by changing its epoch and then
 * deleting its JSON files. The epoch is replaced before the walk, so stamps of the old epoch no
 * longer count even if the removal stops halfway. The walk selects files by the project key and
 * name inside them, not by file name, and deletes a name while it still denotes the file that was
 * read. The report returns the number of files removed.
 */
#include "process_scan/readiness_invalidation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <nlohmann/json.hpp>

#include "confined_fs/entry_read.hpp"
#include "confined_fs/target.hpp"
#include "platform/dir_stream.hpp"
#include "platform/fs.hpp"
#include "process_scan/readiness_directory.hpp"
#include "process_scan/readiness_epoch.hpp"
#include "process_scan/readiness_lock.hpp"
#include "process_scan/readiness_state.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {

namespace {

// Markers and stamps are small; a larger file is not read and stays.
constexpr std::uint64_t kWalkMaxBytes = 1024 * 1024;
constexpr std::string_view kWalkLabel = "server readiness state file";

// The file-name extension is "json": text after the last dot, where that dot does not start
// the name (".json" alone has no extension).
bool has_json_extension(std::string_view name) {
  // The comparison is case-sensitive and looks at the last dot, so "a.json" matches while "a.JSON"
  // and "a.json.tmp" do not.
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

// Whether the file's JSON carries exactly this project key and Application name. Anything
// unreadable, unparsable or not the user's own is left alone.
bool belongs_to(const confined_fs::ConfinedTarget& dir, const std::string& name, const std::filesystem::path& path,
                std::string_view project_key, std::string_view application_name, struct stat* read_from) {
  auto entry = confined_fs::read_entry(dir, name, kWalkMaxBytes, false, path, kWalkLabel);
  if (!entry || !*entry) return false;
  // Taken from the descriptor that was read, so device and inode belong to the parsed bytes and
  // not to whatever the name denotes by now.
  if (::fstat((*entry)->file.get(), read_from) != 0) return false;
  // With exceptions switched off, a parse failure gives a discarded value, which is not an object
  // and so fails the next test.
  const auto document = nlohmann::json::parse((*entry)->bytes, nullptr, false);
  if (!document.is_object()) return false;
  const auto key = document.find("project_root_key");
  const auto application = document.find("application_name");
  // The type tests must come before get_ref, which throws when the value is not a string.
  return key != document.end() && key->is_string() && key->get_ref<const std::string&>() == project_key &&
         application != document.end() && application->is_string() &&
         application->get_ref<const std::string&>() == application_name;
}

// Removes the name while it is still the file that was read. False when it is gone or was
// replaced meanwhile (a newer file is not this invalidation's to remove).
Result<bool> remove_if_unchanged(int dir, const std::string& name, const struct stat& read_from) {
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return IoError::last();
  }
  // Device and inode together identify a file. A replacement renamed over the name has another
  // inode and stays, and a link put there is compared as itself because it is not followed.
  if (now.st_dev != read_from.st_dev || now.st_ino != read_from.st_ino) return false;
  if (::unlinkat(dir, name.c_str(), 0) != 0) {
    // Somebody else removed the name after the comparison, so it is not counted here.
    if (errno == ENOENT) return false;
    return IoError::last();
  }
  return true;
}

Result<std::uint64_t> remove_matching_files(const ServerReadinessStateDir& state, std::string_view project_key,
                                            std::string_view application_name) {
  // Opening "." anew gives the listing its own read position; a duplicated descriptor would share
  // it with state.fd. The stream then owns and closes this descriptor.
  const int listing_fd = ::openat(state.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return IoError::last();
  platform::DirStream listing(::fdopendir(listing_fd));
  if (!listing) {
    // The error is saved before close, which may overwrite errno. A failed fdopendir does not take
    // over the descriptor, so it is closed by hand.
    const IoError error = IoError::last();
    ::close(listing_fd);
    return error;
  }
  // The target owns its descriptor, so it gets a duplicate and state.fd stays open for the caller.
  confined_fs::ConfinedTarget dir{platform::UniqueFd(::fcntl(state.fd.get(), F_DUPFD_CLOEXEC, 0)), {}};
  if (!dir.parent) return IoError::last();

  std::uint64_t removed = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) return IoError::last();
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || !has_json_extension(name)) continue;
    struct stat own {};
    // Looks at the name itself before anything is opened, so links, directories and pipes are
    // passed over. A name that vanished since it was listed is skipped rather than failing the
    // walk.
    if (::fstatat(state.fd.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return IoError::last();
    }
    if (!S_ISREG(own.st_mode)) continue;
    struct stat read_from {};
    if (!belongs_to(dir, name, state.file(name), project_key, application_name, &read_from)) continue;
    if (TRY(remove_if_unchanged(state.fd.get(), name, read_from))) ++removed;
  }
  return removed;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ServerReadinessInvalidationReport& report) {
  out = nlohmann::ordered_json::object();
  // An ordered object keeps insertion order, so the order of these assignments is the order of the
  // keys in the output.
  out["schema_version"] = report.schema_version;
  out["project_root"] = report.project_root;
  out["application_name"] = report.application_name;
  out["removed"] = report.removed;
}

Result<ServerReadinessInvalidationReport> invalidate_server_login_readiness(
    const std::filesystem::path& project_root, std::string_view application_name,
    const std::optional<std::filesystem::path>& state_dir) {
  // The directory is created when missing, because the new epoch has to be stored even if no stamp
  // was ever written.
  const auto dir = TRY(open_server_readiness_state_dir(state_dir, true));
  const std::string project_key = readiness_project_key(project_root);
  const std::string application_key = server_readiness_application_key(project_key, application_name);
  // The lock object lives until the function returns, so it spans both the epoch change and the
  // walk.
  const auto lock = TRY(lock_server_readiness_application_in(*dir, application_key));
  TRY(write_new_server_readiness_epoch_in(*dir, application_key));
  ServerReadinessInvalidationReport report;
  // A path may hold bytes that are not UTF-8, which JSON output cannot carry, so the report gets a
  // lossy form. The project key above is computed from the unaltered path.
  report.project_root = text::lossy_utf8(project_root.native());
  report.application_name = std::string(application_name);
  report.removed = TRY(remove_matching_files(*dir, project_key, application_name));
  return report;
}

}  // namespace velmora::process_scan
