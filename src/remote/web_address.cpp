/*
 * Judges whether an address may be fetched before any lookup or connection. The two predicates
 * serve both parse_url and the redirect loop of the client. Names are judged by spelling alone;
 * the addresses behind them are checked when they are resolved.
 */
#include "remote/web_address.hpp"

#include <string>

namespace kd::remote {

bool http_url(const url::Url& address) {
  return (address.scheme == "http" || address.scheme == "https") && address.host &&
         address.host->kind != url::Host::Kind::empty && address.username.empty() && address.password.empty();
}

bool reachable_host(const url::Url& address, const AddressPolicy& policy) {
  if (!address.host) return false;
  const url::Host& host = *address.host;
  switch (host.kind) {
    case url::Host::Kind::ipv4: return policy.allows(IpAddress::from_v4(host.ipv4));
    case url::Host::Kind::ipv6: return policy.allows(IpAddress::from_v6(host.ipv6));
    case url::Host::Kind::empty: return false;
    case url::Host::Kind::domain:
    case url::Host::Kind::opaque: break;
  }
  // Works on a copy, so the address keeps its spelling. "LOCALHOST." becomes "localhost" and is
  // refused.
  std::string name = host.name;
  while (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The suffix includes its dot, so "notlocalhost" passes while "a.localhost" does not.
  return name != "localhost" && !name.ends_with(".localhost");
}

Result<url::Url> parse_url(std::string_view text, const AddressPolicy& policy) {
  // Tested first, so an overlong text is never parsed.
  if (text.size() > kMaxAddressBytes) return fail(std::string(address_text::too_long));
  auto address = url::parse(text);
  if (!address) return fail(std::string(address_text::invalid));
  if (!http_url(*address)) return fail(std::string(address_text::not_http));
  if (!reachable_host(*address, policy)) return fail(std::string(address_text::local));
  address->fragment.reset();
  return address;
}

}  // namespace kd::remote
