/*
 * Resolves the libcurl functions by name into one table that lives as long as the process, and
 * returns a pointer to it or the stored load error. Nothing here calls curl_global_init; it is
 * only resolved, so its use is left to the callers.
 */
#include "platform/libcurl.hpp"

#include "platform/shared_library.hpp"

namespace velmora::platform {

namespace {

Result<LibCurl> load() {
  const auto library = TRY(SharedLibrary::open("libcurl.so.4"));
  LibCurl api{};
  TRY(library.resolve(api.global_init, "curl_global_init"));
  TRY(library.resolve(api.free, "curl_free"));
  TRY(library.resolve(api.easy_init, "curl_easy_init"));
  TRY(library.resolve(api.easy_cleanup, "curl_easy_cleanup"));
  // The type-checking macros of curl.h don't apply to calls through a pointer, so variadic
  // arguments must have the exact type the option expects, such as 1L rather than 1.
  TRY(library.resolve(api.easy_setopt, "curl_easy_setopt"));
  TRY(library.resolve(api.easy_getinfo, "curl_easy_getinfo"));
  TRY(library.resolve(api.easy_strerror, "curl_easy_strerror"));
  TRY(library.resolve(api.multi_init, "curl_multi_init"));
  TRY(library.resolve(api.multi_cleanup, "curl_multi_cleanup"));
  TRY(library.resolve(api.multi_add_handle, "curl_multi_add_handle"));
  TRY(library.resolve(api.multi_remove_handle, "curl_multi_remove_handle"));
  TRY(library.resolve(api.multi_perform, "curl_multi_perform"));
  TRY(library.resolve(api.multi_info_read, "curl_multi_info_read"));
  TRY(library.resolve(api.multi_poll, "curl_multi_poll"));
  TRY(library.resolve(api.url, "curl_url"));
  TRY(library.resolve(api.url_cleanup, "curl_url_cleanup"));
  TRY(library.resolve(api.url_get, "curl_url_get"));
  TRY(library.resolve(api.url_set, "curl_url_set"));
  TRY(library.resolve(api.url_strerror, "curl_url_strerror"));
  TRY(library.resolve(api.slist_append, "curl_slist_append"));
  TRY(library.resolve(api.slist_free_all, "curl_slist_free_all"));
  return api;
}

}  // namespace

Result<const LibCurl*> libcurl() {
  static const Result<LibCurl> loaded = load();
  if (!loaded) return loaded.error();
  // Points into the static result, so callers share the table and must not free it.
  return &*loaded;
}

}  // namespace velmora::platform
