/*
 * Looks up the libzip functions that read, change and write back archives, and keeps them in one
 * table for the whole process. The first call to the accessor runs the loader; its outcome, table
 * or error, answers each later call. A field added to the struct also needs its lookup here, or it
 * stays null from the value-initialised table.
 */
#include "platform/libzip.hpp"

#include "platform/shared_library.hpp"

namespace velmora::platform {

namespace {

Result<LibZip> load() {
  const auto library = TRY(SharedLibrary::open("libzip.so.4"));
  LibZip api{};
  TRY(library.resolve(api.source_buffer_create, "zip_source_buffer_create"));
  TRY(library.resolve(api.source_buffer, "zip_source_buffer"));
  TRY(library.resolve(api.source_filep_create, "zip_source_filep_create"));
  // Sources are reference counted: zip_close and zip_discard drop the archive's reference, so a
  // caller that wants to read the written bytes back from a source must take its own with
  // source_keep first and release it with source_free.
  TRY(library.resolve(api.source_keep, "zip_source_keep"));
  TRY(library.resolve(api.source_free, "zip_source_free"));
  TRY(library.resolve(api.source_open, "zip_source_open"));
  TRY(library.resolve(api.source_read, "zip_source_read"));
  TRY(library.resolve(api.source_close, "zip_source_close"));
  TRY(library.resolve(api.source_stat, "zip_source_stat"));
  TRY(library.resolve(api.open_from_source, "zip_open_from_source"));
  TRY(library.resolve(api.close, "zip_close"));
  // Ends an archive without writing its changes, where zip_close writes them; after a failed
  // zip_close the archive is still open and needs this call.
  TRY(library.resolve(api.discard, "zip_discard"));
  TRY(library.resolve(api.get_num_entries, "zip_get_num_entries"));
  TRY(library.resolve(api.get_name, "zip_get_name"));
  TRY(library.resolve(api.stat_index, "zip_stat_index"));
  TRY(library.resolve(api.fopen_index, "zip_fopen_index"));
  TRY(library.resolve(api.fread, "zip_fread"));
  TRY(library.resolve(api.fclose, "zip_fclose"));
  TRY(library.resolve(api.file_replace, "zip_file_replace"));
  TRY(library.resolve(api.file_add, "zip_file_add"));
  TRY(library.resolve(api.set_file_compression, "zip_set_file_compression"));
  TRY(library.resolve(api.file_set_dostime, "zip_file_set_dostime"));
  TRY(library.resolve(api.file_set_mtime, "zip_file_set_mtime"));
  TRY(library.resolve(api.file_get_external_attributes, "zip_file_get_external_attributes"));
  TRY(library.resolve(api.file_set_external_attributes, "zip_file_set_external_attributes"));
  TRY(library.resolve(api.get_error, "zip_get_error"));
  TRY(library.resolve(api.error_strerror, "zip_error_strerror"));
  TRY(library.resolve(api.error_init_with_code, "zip_error_init_with_code"));
  TRY(library.resolve(api.error_fini, "zip_error_fini"));
  TRY(library.resolve(api.file_strerror, "zip_file_strerror"));
  TRY(library.resolve(api.get_archive_comment, "zip_get_archive_comment"));
  // The field can't be called delete, which is a C++ keyword.
  TRY(library.resolve(api.delete_entry, "zip_delete"));
  return api;
}

}  // namespace

Result<const LibZip*> libzip() {
  static const Result<LibZip> loaded = load();
  if (!loaded) return loaded.error();
  return &*loaded;
}

}  // namespace velmora::platform
