/*
 * Loads libcurl at run time and fills a CurlLibrary with one function pointer per curl entry
 * point, each looked up by symbol name. load hands out a table only when the library opened and
 * every lookup succeeded, and returns null otherwise, so a caller never gets a partly filled
 * table.
 */
#include "lan/curl_library.hpp"

#include <dlfcn.h>

namespace tarnwick {

namespace {
// Casts the dlsym result to the slot's own pointer type; true only when the symbol was found.
template <typename F>
bool resolve(void* handle, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  return slot != nullptr;
}
}  // namespace

std::unique_ptr<CurlLibrary> CurlLibrary::load() {
  // RTLD_NOW binds every symbol at load, so a missing dependency fails here rather than at a later
  // call; RTLD_LOCAL keeps curl's symbols from serving libraries loaded later.
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  auto lib = std::make_unique<CurlLibrary>();
  // The && chain stops at the first missing name, leaving later slots unset.
  const bool complete =
      resolve(handle, "curl_global_init", lib->global_init) &&
      resolve(handle, "curl_global_cleanup", lib->global_cleanup) &&
      resolve(handle, "curl_multi_init", lib->multi_init) && resolve(handle, "curl_multi_setopt", lib->multi_setopt) &&
      resolve(handle, "curl_multi_cleanup", lib->multi_cleanup) &&
      resolve(handle, "curl_multi_add_handle", lib->multi_add_handle) &&
      resolve(handle, "curl_multi_remove_handle", lib->multi_remove_handle) &&
      resolve(handle, "curl_multi_socket_action", lib->multi_socket_action) &&
      resolve(handle, "curl_multi_info_read", lib->multi_info_read) &&
      resolve(handle, "curl_easy_init", lib->easy_init) && resolve(handle, "curl_easy_setopt", lib->easy_setopt) &&
      resolve(handle, "curl_easy_getinfo", lib->easy_getinfo) &&
      resolve(handle, "curl_easy_cleanup", lib->easy_cleanup) &&
      resolve(handle, "curl_slist_append", lib->slist_append) &&
      resolve(handle, "curl_slist_free_all", lib->slist_free_all) && resolve(handle, "curl_url", lib->url) &&
      resolve(handle, "curl_url_set", lib->url_set) && resolve(handle, "curl_url_get", lib->url_get) &&
      resolve(handle, "curl_url_cleanup", lib->url_cleanup) && resolve(handle, "curl_free", lib->free);
  if (!complete) return nullptr;
  return lib;
}

}  // namespace tarnwick
