// libcurl, loaded when the first agent request is made. Linked at start it
// would bring some thirty libraries (TLS, LDAP, SSH, ...) into the memory of
// a bridge that may never talk to an agent.
#pragma once
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <memory>

namespace tarnwick {

struct CurlLibrary {
  // Empty when libcurl cannot be loaded. The library stays loaded for the
  // rest of the process: unloading TLS libraries is not safe.
  static std::unique_ptr<CurlLibrary> load();

  decltype(&::curl_global_init) global_init;
  decltype(&::curl_global_cleanup) global_cleanup;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

}  // namespace tarnwick
