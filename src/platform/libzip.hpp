#pragma once
// libzip, loaded on first use (libzip.so.4), as libarchive is: only the runtime JAR patches
// rewrite archives entry by entry (untouched entries copied in their compressed form, which
// libarchive cannot do). The header gives the types and constants; calls go through this table.
//
// libzip() loads and resolves once per process (thread-safe) and answers the same table after
// that, or the same error: "could not load libzip.so.4: {reason}" or "libzip.so.4 has no
// {function}: {reason}".

#include <zip.h>

#include "error/result.hpp"

namespace velmora::platform {

struct LibZip {
  decltype(&::zip_source_buffer_create) source_buffer_create;
  decltype(&::zip_source_buffer) source_buffer;
  decltype(&::zip_source_filep_create) source_filep_create;
  decltype(&::zip_source_keep) source_keep;
  decltype(&::zip_source_free) source_free;
  decltype(&::zip_source_open) source_open;
  decltype(&::zip_source_read) source_read;
  decltype(&::zip_source_close) source_close;
  decltype(&::zip_source_stat) source_stat;
  decltype(&::zip_open_from_source) open_from_source;
  decltype(&::zip_close) close;
  decltype(&::zip_discard) discard;
  decltype(&::zip_get_num_entries) get_num_entries;
  decltype(&::zip_get_name) get_name;
  decltype(&::zip_stat_index) stat_index;
  decltype(&::zip_fopen_index) fopen_index;
  decltype(&::zip_fread) fread;
  decltype(&::zip_fclose) fclose;
  decltype(&::zip_file_replace) file_replace;
  decltype(&::zip_file_add) file_add;
  decltype(&::zip_set_file_compression) set_file_compression;
  decltype(&::zip_file_set_dostime) file_set_dostime;
  decltype(&::zip_file_set_mtime) file_set_mtime;
  decltype(&::zip_file_get_external_attributes) file_get_external_attributes;
  decltype(&::zip_file_set_external_attributes) file_set_external_attributes;
  decltype(&::zip_get_error) get_error;
  decltype(&::zip_error_strerror) error_strerror;
  decltype(&::zip_error_init_with_code) error_init_with_code;
  decltype(&::zip_error_fini) error_fini;
  decltype(&::zip_file_strerror) file_strerror;
  decltype(&::zip_get_archive_comment) get_archive_comment;
  decltype(&::zip_delete) delete_entry;
};

Result<const LibZip*> libzip();

}  // namespace velmora::platform
