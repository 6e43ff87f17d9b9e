/*
 * Ties a launch's output file to its running process and later searches the end of that file for
 * memory errors. Binding derives the path from the launch id, requires the command line to name
 * it, and checks the process instance both before and after opening the file. Scans then use the
 * held descriptor and its length at binding, so they do not depend on the path and can be
 * repeated.
 */
#include "server_memory_monitor/oom_evidence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "logs/app_owned_log.hpp"
#include "platform/file_status.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/vm_property.hpp"
#include "server_memory_monitor/live_jvm.hpp"
#include "text/text.hpp"

namespace velmora::server_memory_monitor {

namespace {

constexpr std::uint64_t kTailWindow = 1'048'576;
constexpr std::size_t kTailLines = 1024;
constexpr std::string_view kOutputProperty = "velmora.launch.output.file";

bool still_instance(std::uint32_t pid, std::string_view expected) {
  // Refused before the narrowing cast, which would turn 4,294,967,295 into -1.
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return false;
  const auto current = process_scan::current_process_instance_id(static_cast<std::int32_t>(pid));
  return current && *current == expected;
}

VelmoraError changed() {
  return VelmoraError::message("server-memory OOM source changed during exact-instance binding");
}

}  // namespace

Result<std::optional<ExactLaunchOomLog>> ExactLaunchOomLog::bind(const std::filesystem::path& project_root,
                                                                 std::string_view application_name, std::uint32_t pid,
                                                                 std::string_view process_instance_id,
                                                                 std::string_view command_line) {
  using None = std::optional<ExactLaunchOomLog>;
  const auto launch_id = exact_launch_id(command_line);
  if (!launch_id || !still_instance(pid, process_instance_id)) return None();
  const std::filesystem::path path =
      logs::app_owned_server_log_file_for_launch(project_root, application_name, *launch_id);
  const std::string path_text = path.native();
  if (!process_scan::process_command_line_has_exact_vm_property(command_line, kOutputProperty, path_text)) {
    return None();
  }
  // The process itself is left out of the search by its pid, since it is known to carry the
  // property.
  if (TRY(process_scan::find_other_process_with_exact_vm_property(kOutputProperty, path_text, pid))) {
    return VelmoraError::message("server-memory OOM source is claimed by another live process");
  }
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO; the type can be checked only
  // once a descriptor exists.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return IoError::last();
  const struct stat opened = TRY(platform::fstat_fd(fd.get()));
  if (!S_ISREG(opened.st_mode)) return VelmoraError::message("server-memory OOM source is not a regular file");
  // Looks the name up again without following links. Equal device and inode numbers show that the
  // path still leads to the opened file.
  const struct stat named = TRY(platform::lstat_path(path));
  if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) return changed();
  // The process may have ended during the steps above and its pid been reused, so the first check
  // alone would not tie the file to this instance.
  if (!still_instance(pid, process_instance_id)) return changed();
  return None(ExactLaunchOomLog(std::move(fd), static_cast<std::uint64_t>(opened.st_size)));
}

bool ExactLaunchOomLog::has_out_of_memory_evidence() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return false;
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // A shorter file was truncated after binding, so its content no longer counts as this launch's
  // output.
  if (length < bound_length_) return false;
  // For a length of 3,000,000 the scan starts at 1,951,424. That may fall inside a line or a UTF-8
  // character, hence the lossy conversion below.
  const std::uint64_t start = length > kTailWindow ? length - kTailWindow : 0;
  // Positional reads leave the descriptor's offset alone; one byte past the end shows growth.
  std::string bytes(static_cast<std::size_t>(length - start) + 1, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(start + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Fewer bytes mean that the file shrank and one more that it grew. Either way this call reports
  // nothing, and a later call reads afresh.
  if (done != length - start) return false;
  bytes.resize(done);
  const std::string text = text::lossy_utf8(bytes);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (;;) {
    const std::size_t end = rest.find('\n');
    // A text ending in a newline yields a last empty line, which counts towards the line limit.
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // With 1,500 lines the scan begins at index 476.
  const std::size_t first = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // The second pattern also matches the error without its package name, as in `OutOfMemoryError:
    // Java heap space`.
    if (line.find("java.lang.OutOfMemoryError") != std::string_view::npos ||
        line.find("OutOfMemoryError:") != std::string_view::npos ||
        line.find("GC overhead limit exceeded") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace velmora::server_memory_monitor
