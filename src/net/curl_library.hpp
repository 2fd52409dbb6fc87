#pragma once
// libcurl, opened the first time a request is built rather than by the dynamic loader at exec: the
// library and the dozen it brings (TLS, LDAP, SSH, ...) cost the start-up of every process that
// links them, while the first request is sent well after the window is up. Every libcurl call of the
// program goes through curl(); the types and constants still come from <curl/curl.h>.
#include <curl/curl.h>

namespace kd::net {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The library with every entry resolved, opened once by the first caller. A library that cannot be
// opened, or lacks an entry, ends the process as the dynamic loader would have at exec: its message
// on standard error and status 127.
const CurlLibrary& curl();

}  // namespace kd::net
