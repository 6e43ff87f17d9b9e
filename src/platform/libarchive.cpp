/*
 * Fills a table of libarchive function pointers from the shared object, one symbol lookup per
 * field, and hands out a pointer to the single copy kept for the process. One missing symbol fails
 * the whole load, so callers never get a partly filled table.
 */
#include "platform/libarchive.hpp"

#include "platform/shared_library.hpp"

namespace velmora::platform {

namespace {

Result<LibArchive> load() {
  const auto library = TRY(SharedLibrary::open("libarchive.so.13"));
  LibArchive api{};
  // The symbol is found by its string while the field's type comes from the header, so a new line
  // must pair the two by hand.
  TRY(library.resolve(api.read_new, "archive_read_new"));
  TRY(library.resolve(api.read_free, "archive_read_free"));
  TRY(library.resolve(api.read_support_format_zip, "archive_read_support_format_zip"));
  TRY(library.resolve(api.read_open_fd, "archive_read_open_fd"));
  TRY(library.resolve(api.read_next_header, "archive_read_next_header"));
  TRY(library.resolve(api.read_data, "archive_read_data"));
  TRY(library.resolve(api.entry_pathname, "archive_entry_pathname"));
  TRY(library.resolve(api.read_support_format_tar, "archive_read_support_format_tar"));
  TRY(library.resolve(api.read_support_filter_gzip, "archive_read_support_filter_gzip"));
  TRY(library.resolve(api.read_open_memory, "archive_read_open_memory"));
  TRY(library.resolve(api.error_string, "archive_error_string"));
  TRY(library.resolve(api.entry_filetype, "archive_entry_filetype"));
  TRY(library.resolve(api.entry_mode, "archive_entry_mode"));
  TRY(library.resolve(api.entry_hardlink, "archive_entry_hardlink"));
  TRY(library.resolve(api.entry_symlink, "archive_entry_symlink"));
  return api;
}

}  // namespace

Result<const LibArchive*> libarchive() {
  // A failure is kept as well: installing the library later has no effect until the process
  // restarts.
  static const Result<LibArchive> loaded = load();
  if (!loaded) return loaded.error();
  return &*loaded;
}

}  // namespace velmora::platform
