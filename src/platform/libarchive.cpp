#include "platform/libarchive.hpp"

#include "platform/shared_library.hpp"

namespace velmora::platform {

namespace {

Result<LibArchive> load() {
  const auto library = TRY(SharedLibrary::open("libarchive.so.13"));
  LibArchive api{};
  TRY(library.resolve(api.read_new, "archive_read_new"));
  TRY(library.resolve(api.read_free, "archive_read_free"));
  TRY(library.resolve(api.read_support_format_zip, "archive_read_support_format_zip"));
  TRY(library.resolve(api.read_open_fd, "archive_read_open_fd"));
  TRY(library.resolve(api.read_next_header, "archive_read_next_header"));
  TRY(library.resolve(api.read_data, "archive_read_data"));
  TRY(library.resolve(api.entry_pathname, "archive_entry_pathname"));
  return api;
}

}  // namespace

Result<const LibArchive*> libarchive() {
  static const Result<LibArchive> loaded = load();
  if (!loaded) return loaded.error();
  return &*loaded;
}

}  // namespace velmora::platform
