#pragma once
// Reading small files under /proc whole, with a byte bound.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "error/result.hpp"

namespace velmora::platform {

// The bytes of a /proc file, at most `bound` of them. Nothing when the file (or its
// process) does not exist: ENOENT and ESRCH, at open or at read. Other failures are I/O
// errors.
Result<std::optional<std::string>> read_proc_file(const std::string& path, std::size_t bound);

// The same for the file `name` of an open process directory (`dir_fd`, a /proc/<pid> opened
// with O_PATH): the descriptor pins that one process, so once it has been reaped the read
// finds nothing, even when a new process has taken its pid.
Result<std::optional<std::string>> read_proc_file_at(int dir_fd, const char* name, std::size_t bound);

// A process's argument area (/proc/<pid>/cmdline, or `name` of `dir_fd` as above), read as
// read_proc_file reads a file, but ended by the first read that returns less than it was
// offered: the kernel fills a read of an argument area up to its end, and stops short only at
// the end or at a page it cannot read, where a further read would stop again. So a short area
// costs one read, not two.
Result<std::optional<std::string>> read_proc_argument_area(const std::string& path, std::size_t bound);
Result<std::optional<std::string>> read_proc_argument_area_at(int dir_fd, const char* name, std::size_t bound);

// A one-record file of an open process directory (stat, status: the kernel writes the whole
// text at the first read) read with one read into `buffer`; a longer text is cut at its size.
// The number of bytes read, or nothing when the process is gone (as above).
Result<std::optional<std::size_t>> read_proc_record_at(int dir_fd, const char* name, std::span<char> buffer);

}  // namespace velmora::platform
