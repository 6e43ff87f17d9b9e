#include "jar/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "confined_fs/temporary.hpp"
#include "platform/dir_stream.hpp"
#include "platform/proc_clock.hpp"
#include "platform/proc_stat.hpp"
#include "platform/unique_fd.hpp"
#include "text/decimal.hpp"

namespace velmora::jar {

namespace {

struct TemporaryName {
  pid_t pid = 0;
  std::uint64_t nanos = 0;
};

// The writer of ".{target}.velmora-{pid}-{nanos}-{counter}" with a temporary file's counter.
std::optional<TemporaryName> temporary_of(std::string_view entry, const std::string& target) {
  const std::string prefix = "." + target + ".velmora-";
  if (!entry.starts_with(prefix)) return std::nullopt;
  entry.remove_prefix(prefix.size());
  const auto first = entry.find('-');
  const auto second = first == std::string_view::npos ? first : entry.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto pid = text::parse_decimal<std::uint32_t>(entry.substr(0, first));
  const auto nanos = text::parse_decimal<std::uint64_t>(entry.substr(first + 1, second - first - 1));
  const auto counter = text::parse_decimal<std::uint64_t>(entry.substr(second + 1));
  if (!pid || *pid == 0 || !nanos || !counter) return std::nullopt;
  if (*counter >= confined_fs::kTemporaryCounterFirst + confined_fs::kCounterAttempts) return std::nullopt;
  return TemporaryName{static_cast<pid_t>(*pid), *nanos};
}

bool writer_gone(const TemporaryName& name) {
  if (name.pid == ::getpid()) return false;
  const auto stat = platform::read_proc_stat(name.pid);
  if (!stat) return false;   // unknown: leave it
  if (!*stat) return true;   // no such process
  const auto started = platform::start_time_unix_nanos((*stat)->start_ticks);
  return started && *started > 0 && static_cast<std::uint64_t>(*started) > name.nanos;  // the pid was reused
}

}  // namespace

Status remove_dead_writer_temporaries(const std::filesystem::path& jar, const std::filesystem::path& backup) {
  const std::filesystem::path parent = jar.parent_path();
  platform::UniqueFd directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) return IoError::last();
  std::vector<std::string> names;
  {
    const int listed = ::dup(directory.get());
    if (listed < 0) return IoError::last();
    platform::DirStream stream(::fdopendir(listed));
    if (!stream) {
      ::close(listed);
      return IoError::last();
    }
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(stream.get());
      if (entry == nullptr) {
        if (errno != 0) return IoError::last();
        break;
      }
      names.emplace_back(entry->d_name);
    }
  }
  const std::string jar_name = jar.filename().string();
  const std::string backup_name = backup.filename().string();
  for (const auto& name : names) {
    auto writer = temporary_of(name, jar_name);
    if (!writer) writer = temporary_of(name, backup_name);
    if (!writer || !writer_gone(*writer)) continue;
    struct stat st{};
    if (::fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlinkat(directory.get(), name.c_str(), 0) != 0 && errno != ENOENT) return IoError::last();
  }
  return ok();
}

}  // namespace velmora::jar
