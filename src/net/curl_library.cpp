/*
 * Opens libcurl at run time and fills one table with the addresses of the functions the program
 * uses. The first call of curl() does this in the initialiser of a static, which runs once even
 * when several threads arrive together; later calls return the same table. A missing library or
 * entry ends the process, so no caller sees a null entry.
 */
#include "net/curl_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace kd::net {

namespace {

constexpr const char* kSoname = "libcurl.so.4";

[[noreturn]] void unusable(const char* what) {
  std::fprintf(stderr, "%s: %s\n", kSoname, what != nullptr ? what : "cannot be opened");
  // _Exit runs no exit handlers or static destructors, so the message is flushed by hand.
  std::fflush(stderr);
  std::_Exit(127);
}

template <class F>
void resolve(void* library, const char* name, F& entry) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) unusable(::dlerror());
  entry = reinterpret_cast<F>(symbol);
}

CurlLibrary open_library() {
  // Kept for the life of the process: handles and callbacks of libcurl may live until its end.
  void* library = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) unusable(::dlerror());
  CurlLibrary api{};
  resolve(library, "curl_global_init", api.global_init);
  resolve(library, "curl_easy_init", api.easy_init);
  resolve(library, "curl_easy_setopt", api.easy_setopt);
  resolve(library, "curl_easy_perform", api.easy_perform);
  resolve(library, "curl_easy_cleanup", api.easy_cleanup);
  resolve(library, "curl_easy_strerror", api.easy_strerror);
  resolve(library, "curl_share_init", api.share_init);
  resolve(library, "curl_share_setopt", api.share_setopt);
  resolve(library, "curl_share_cleanup", api.share_cleanup);
  resolve(library, "curl_slist_append", api.slist_append);
  resolve(library, "curl_slist_free_all", api.slist_free_all);
  return api;
}

}  // namespace

const CurlLibrary& curl() {
  static const CurlLibrary api = open_library();
  return api;
}

}  // namespace kd::net
