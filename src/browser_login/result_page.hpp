#pragma once
// What the browser tab shows after it called the loopback listener: a small self-contained HTML
// page in Simplified Chinese, Traditional Chinese or English, or, when the sign-in succeeded, an
// empty "204 No Content" reply.
#include <optional>
#include <string>
#include <string_view>

#include "browser_login/language.hpp"
#include "cloud_auth/session.hpp"
#include "core/result.hpp"

namespace kd::browser_login {

enum class Page {
  check_app,     // the outcome did not arrive in time
  save_failed,   // the account was verified but the credential could not be stored
  link_expired,  // the service refused the code exchange
  see_app,       // any other failure after a valid callback
  bad_request,   // the callback request was invalid; the only page sent with status 400
};

// The reply to a callback that signed in: exactly these 134 bytes.
inline constexpr std::string_view kSuccessReply =
    "HTTP/1.1 204 No Content\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Connection: close\r\n"
    "\r\n";

// The page for a finished sign-in, by the kind of its failure: none for success, link_expired for
// login_expired, save_failed for credential_save_failed, see_app otherwise.
std::optional<Page> result_page(const cloud_auth::Kinded<cloud_auth::CloudStatus>& outcome);

// "&", "<", ">", the double quote and the apostrophe as character references.
std::string escape(std::string_view text);

// The one stylesheet of every page, and the content security policy that allows exactly it.
std::string_view stylesheet();
std::string content_security_policy();

// The HTML document of a page.
std::string page_html(Page page, PageLanguage language, std::string_view product_name);
// The complete HTTP response: status line, fixed headers, Content-Length, the document.
std::string page_response(Page page, PageLanguage language, std::string_view product_name);

}  // namespace kd::browser_login
