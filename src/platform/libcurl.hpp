#pragma once
// libcurl, loaded on first use (libcurl.so.4): its dependency tree (TLS, Kerberos, LDAP, ...)
// would otherwise be loaded at the start of every engine run, while only a few commands
// speak HTTP. The header still gives the types and constants; calls go through this table.
//
// libcurl() loads and resolves once per process (thread-safe) and answers the same table after
// that, or the same error: "could not load libcurl.so.4: {reason}" or "libcurl.so.4 has no
// {function}: {reason}".

#include <curl/curl.h>

#include "error/result.hpp"

namespace velmora::platform {

struct LibCurl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_free) free;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

Result<const LibCurl*> libcurl();

}  // namespace velmora::platform
