#pragma once
// The performance-data file of one HotSpot JVM ("hsperfdata_<user>/<pid>" under the JVM's
// temporary directory), bound once through three descriptors (directory, hsperfdata directory,
// file) and re-proved before and after every read: same objects under the same names, the
// user's own, not writable by group or others, the file's size unchanged since the binding.
// Reads are positional reads of the bound descriptor; no path is followed after binding.
//
// Failures are Messages "server-memory perfdata: {reason}", the I/O error of a failed system
// call, or the decoder's "unsupported or inconsistent HotSpot performance data".

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "server_memory_monitor/perfdata_format.hpp"

namespace velmora::server_memory_monitor::perfdata {

// "hsperfdata_" + the user name; refuses a name that is not UTF-8 ("native user name is not
// UTF-8"), empty or holds '/' or a control character ("native user name is invalid").
Result<std::string> hsperfdata_directory_name(std::string_view user_name);

// Whether the metadata passes the rule of the hsperfdata directory (`directory`) or of the
// file: owned by the effective user, not writable by group or others, of the right type; the
// file with one link and 32 to 16,777,216 bytes.
bool validate_metadata(const struct stat& st, bool directory);

// Proves that `name` under the directory still is the object of `opened` (device, inode, mode):
// else "performance-data path was replaced".
Status require_binding(int directory_fd, std::string_view name, const struct stat& opened);

class PerfDataSource {
 public:
  // The file of `pid` under the JVM's temporary directory for the effective user.
  static Result<PerfDataSource> for_pid(std::uint32_t pid);
  static Result<PerfDataSource> open(const std::filesystem::path& temporary_directory, std::string_view directory_name,
                                     std::uint32_t pid);

  Status validate() const;
  // Up to three attempts, one after the other, each a whole consistent snapshot; the third
  // attempt's failure when none succeeds.
  Result<GcSample> read_sample() const;

  std::uint64_t size_at_open() const noexcept { return size_at_open_; }

 private:
  PerfDataSource() = default;
  Result<GcSample> read_once() const;

  std::filesystem::path temporary_directory_;
  std::string directory_name_;
  std::string file_name_;
  std::uint64_t size_at_open_ = 0;
  platform::UniqueFd temporary_fd_;
  platform::UniqueFd directory_fd_;
  platform::UniqueFd file_fd_;
};

}  // namespace velmora::server_memory_monitor::perfdata
