#include "commands/server/server_stop_argfile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "platform/proc_cmdline.hpp"
#include "platform/random.hpp"
#include "server_ports/private_directory.hpp"

namespace velmora::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDirectoryName = "server-launch";
// Enough for a launcher argument area with a long class path.
constexpr std::size_t kCommandLineBound = 1 << 20;

// One argument in the launcher's argfile grammar: double-quoted, backslash and quote escaped.
std::string quoted_argument(std::string_view argument) {
  std::string out = "\"";
  for (const char c : argument) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out += "\"\n";
  return out;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

fs::path private_directory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return {};
  return fs::path(home) / "Library/Application Support/Velmora" / kDirectoryName;
}

// The "@path" arguments of one process.
void add_argfiles_of(std::int32_t pid, std::set<std::string>& named) {
  const auto area = platform::read_proc_cmdline(pid, kCommandLineBound);
  if (!area || !*area) return;
  for (std::size_t start = 0; start < (*area)->size();) {
    const std::size_t stop = (*area)->find('\0', start);
    const std::string_view argument = std::string_view(**area).substr(start, stop - start);
    if (argument.size() > 1 && argument.front() == '@') named.emplace(argument.substr(1));
    if (stop == std::string::npos) break;
    start = stop + 1;
  }
}

// Every "@path" argument of every process this user can read.
std::set<std::string> argfiles_named_by_processes() {
  std::set<std::string> named;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return named;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    add_argfiles_of(static_cast<std::int32_t>(pid), named);
  }
  ::closedir(proc);
  return named;
}

}  // namespace

Result<std::string> new_server_stop_key() { return platform::random_hex(32); }

Result<fs::path> write_server_launch_argfile(const std::vector<std::string>& arguments) {
  const fs::path directory = TRY(server_ports::ensure_velmora_private_directory(kDirectoryName));
  const fs::path path = directory / ("launch-" + TRY(platform::random_hex(16)) + ".args");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return IoError::last();
  std::string content;
  for (const std::string& argument : arguments) content += quoted_argument(argument);
  Status written = write_all(fd, content);
  if (written && ::fchmod(fd, 0600) != 0) written = IoError::last();
  // Two seconds back: the scan refuses an argfile that may be newer than the process reading it.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const struct timespec times[2] = {{now.tv_sec - 2, now.tv_nsec}, {now.tv_sec - 2, now.tv_nsec}};
  if (written && ::futimens(fd, times) != 0) written = IoError::last();
  if (::close(fd) != 0 && written && errno != EINTR) written = IoError::last();
  if (!written) {
    ::unlink(path.c_str());
    return written.error();
  }
  return path;
}

std::vector<fs::path> server_launch_argfiles_of_process(std::uint32_t pid) {
  std::vector<fs::path> files;
  const fs::path directory = private_directory();
  if (directory.empty() || pid == 0 || pid > 0x7fffffffU) return files;
  std::set<std::string> named;
  add_argfiles_of(static_cast<std::int32_t>(pid), named);
  for (const std::string& path : named) {
    const fs::path file(path);
    if (file.parent_path() == directory && file.extension() == ".args") files.push_back(file);
  }
  return files;
}

void remove_unnamed_server_launch_argfiles() {
  const fs::path directory = private_directory();
  if (directory.empty()) return;
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    if (entry.path().extension() == ".args") files.push_back(entry.path());
  }
  if (files.empty()) return;
  const std::set<std::string> named = argfiles_named_by_processes();
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (const fs::path& file : files) {
    struct stat st {};
    // A file written in the last minute may belong to a start that has not spawned yet (its
    // change time, unlike its modification time, is never set back).
    if (::lstat(file.c_str(), &st) != 0 || st.st_ctim.tv_sec > now.tv_sec - 60) continue;
    if (!named.contains(file.string())) ::unlink(file.c_str());
  }
}

}  // namespace velmora::commands
