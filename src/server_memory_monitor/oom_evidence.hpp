#pragma once
// The out-of-memory evidence of one exact server launch: its per-launch output file, bound to
// the live process instance that names it on its command line and claimed by no other live
// process, and a scan of that file's recent tail for out-of-memory lines. A server started
// without the engine's launch properties simply has no such file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::server_memory_monitor {

class ExactLaunchOomLog {
 public:
  // Nothing when the command line names no valid launch id or not exactly this launch's output
  // file, or the process is no longer the instance; fails when another live process claims the
  // file ("server-memory OOM source is claimed by another live process"), when it is not a
  // regular file or changes during binding, or with the I/O error of opening it (a link is
  // refused).
  static Result<std::optional<ExactLaunchOomLog>> bind(const std::filesystem::path& project_root,
                                                       std::string_view application_name, std::uint32_t pid,
                                                       std::string_view process_instance_id,
                                                       std::string_view command_line);

  // Whether the last 1 MiB (at most 1024 lines) holds an out-of-memory line. A file shorter than
  // at binding, one that changes while it is read and any read failure are no evidence.
  bool has_out_of_memory_evidence() const;

  std::uint64_t bound_length() const noexcept { return bound_length_; }

 private:
  ExactLaunchOomLog(platform::UniqueFd fd, std::uint64_t bound_length)
      : fd_(std::move(fd)), bound_length_(bound_length) {}

  platform::UniqueFd fd_;
  std::uint64_t bound_length_ = 0;
};

}  // namespace velmora::server_memory_monitor
