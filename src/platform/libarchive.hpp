#pragma once
// libarchive, loaded on first use (libarchive.so.13): its dependency tree (libxml2, ICU, the
// compressors) would otherwise be loaded at the start of every engine run, while only the
// Studio plug-in hints read archives. The headers still give the types and constants; calls go
// through this table.
//
// libarchive() loads and resolves once per process (thread-safe) and answers the same table
// after that, or the same error: "could not load libarchive.so.13: {reason}" or
// "libarchive.so.13 has no {function}: {reason}".

#include <archive.h>
#include <archive_entry.h>

#include "error/result.hpp"

namespace velmora::platform {

struct LibArchive {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_support_format_zip) read_support_format_zip;
  decltype(&::archive_read_open_fd) read_open_fd;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data) read_data;
  decltype(&::archive_entry_pathname) entry_pathname;
  // The portable runtime unpacking: gzip-compressed tar and ZIP from memory.
  decltype(&::archive_read_support_format_tar) read_support_format_tar;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip;
  decltype(&::archive_read_open_memory) read_open_memory;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_mode) entry_mode;
  decltype(&::archive_entry_hardlink) entry_hardlink;
  decltype(&::archive_entry_symlink) entry_symlink;
};

Result<const LibArchive*> libarchive();

}  // namespace velmora::platform
