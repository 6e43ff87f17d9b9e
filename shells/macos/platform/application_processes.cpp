/*
 * Finds the processes that run from ".app" bundles by walking the numeric entries of /proc and
 * following each one's "exe" link to a bundle path. Each hit is then joined with the Info keys
 * read from that bundle and with the state and start time from its stat entry. Nothing is cached
 * or locked, so a result is a snapshot, and a process that vanishes while it is being read is left
 * out.
 */
#include "platform/application_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/proc_clock.hpp"
#include "platform/proc_stat.hpp"

namespace velmora::mac {

namespace {

constexpr std::size_t kMaximumInfoBytes = 65536;

std::optional<std::string> readSmallRegularFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type is checked afterwards on the descriptor,
  // so the file tested is the file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  std::optional<std::string> out;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 0 &&
      static_cast<std::size_t>(status.st_size) <= kMaximumInfoBytes) {
    // One byte beyond the reported size lets growth show at the limit: a file of 65536 bytes gets
    // a buffer of 65537, and filling it means the file is too large and is refused.
    std::string bytes(static_cast<std::size_t>(status.st_size) + 1, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done <= kMaximumInfoBytes) {
      bytes.resize(done);
      out = std::move(bytes);
    }
  }
  ::close(fd);
  return out;
}

std::optional<std::string> stringKey(const nlohmann::json& info, const char* key) {
  const auto it = info.find(key);
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> bundleOfExecutable(const std::string& executable) {
  const auto macos = executable.rfind("/Contents/MacOS/");
  // 16 is the length of "/Contents/MacOS/". In "/x/A.app/Contents/MacOS/A" the match is at 8 and
  // the name starts at 24; a further slash would mean a subfolder, which does not count. Searching
  // from the end picks the innermost of nested bundles.
  if (macos == std::string::npos || executable.find('/', macos + 16) != std::string::npos) return std::nullopt;
  const auto bundle = executable.substr(0, macos);
  if (!bundle.ends_with(".app")) return std::nullopt;
  return bundle;
}

}  // namespace

std::optional<ApplicationBundleInfo> readApplicationBundle(const std::string& url) {
  struct stat status {};
  if (::stat(url.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  const auto text = readSmallRegularFile(url + "/Contents/Info.json");
  if (!text) return std::nullopt;
  // With exceptions turned off, malformed text yields a discarded value. The object test comes
  // next because the key lookups are meant for an object.
  const auto info = nlohmann::json::parse(*text, nullptr, false);
  if (info.is_discarded() || !info.is_object()) return std::nullopt;
  ApplicationBundleInfo bundle;
  bundle.url = url;
  bundle.bundleIdentifier = stringKey(info, "CFBundleIdentifier");
  bundle.bundleVersion = stringKey(info, "CFBundleVersion");
  bundle.executable = stringKey(info, "CFBundleExecutable");
  bundle.modifiedAt = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
  return bundle;
}

bool hasRunnableExecutable(const ApplicationBundleInfo& bundle) {
  // A slash in the name could lead out of "Contents/MacOS", so such a name is refused before a
  // path is built from it.
  if (!bundle.executable || bundle.executable->empty() || bundle.executable->find('/') != std::string::npos)
    return false;
  const auto path = bundle.url + "/Contents/MacOS/" + *bundle.executable;
  struct stat status {};
  // The regular-file test is needed beside X_OK, since a folder normally passes an execute check
  // as well.
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<RunningApplicationProcess> runningApplicationProcess(std::int32_t processID) {
  if (processID <= 0) return std::nullopt;
  const auto proc = "/proc/" + std::to_string(processID);
  char target[4096];
  const auto length = ::readlink((proc + "/exe").c_str(), target, sizeof target - 1);
  if (length <= 0) return std::nullopt;
  // readlink adds no terminating zero, so the string is built from the returned length.
  const auto bundleURL = bundleOfExecutable(std::string(target, static_cast<std::size_t>(length)));
  if (!bundleURL) return std::nullopt;
  const auto stat = platform::read_proc_stat(processID);
  if (!stat || !*stat) return std::nullopt;
  RunningApplicationProcess process;
  process.processID = processID;
  // A bundle whose Info cannot be read still counts as running: it keeps its folder and has no
  // keys.
  process.bundle = readApplicationBundle(*bundleURL).value_or(ApplicationBundleInfo{*bundleURL, {}, {}, {}, {}});
  process.isTerminated = (*stat)->has_ended();
  if (const auto nanos = platform::start_time_unix_nanos((*stat)->start_ticks))
    process.launchDate = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(*nanos)));
  return process;
}

std::vector<RunningApplicationProcess> runningApplicationProcesses() {
  std::vector<std::int32_t> ids;
  if (DIR* proc = ::opendir("/proc")) {
    while (const auto* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long id = std::strtol(entry->d_name, &end, 10);
      // Names such as "self" stop the conversion before their end and are skipped; "1234" is
      // consumed whole and kept.
      if (end && *end == '\0' && id > 0 && id <= INT32_MAX) ids.push_back(static_cast<std::int32_t>(id));
    }
    ::closedir(proc);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<RunningApplicationProcess> out;
  for (const auto id : ids)
    if (auto process = runningApplicationProcess(id)) out.push_back(std::move(*process));
  return out;
}

}  // namespace velmora::mac
