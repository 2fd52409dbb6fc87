/*
 * Turns host names into address lists under a deadline and filters them by a policy. getaddrinfo
 * cannot be cancelled, so it runs on a detached thread that hands its result over through a shared
 * Pending block. The last side to let go frees that block, so a caller can leave at the deadline
 * while the lookup goes on.
 */
#include "remote/resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "remote/web_address.hpp"

namespace kd::remote {

namespace {

// The mutex guards `result`, which stays empty until the lookup has ended, in success or failure.
struct Pending {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Resolution> result;
};

}  // namespace

Resolution SystemResolver::getaddrinfo_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return std::unexpected(ResolveError{ResolveError::Kind::failed, ::gai_strerror(rc)});
  std::vector<IpAddress> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    auto ip = ip_from_sockaddr(a->ai_addr, a->ai_addrlen);
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  ::freeaddrinfo(list);
  if (out.empty()) return std::unexpected(ResolveError{ResolveError::Kind::failed, "no addresses found"});
  return out;
}

Resolution SystemResolver::resolve(const std::string& host, Deadline deadline) const {
  auto pending = std::make_shared<Pending>();
  try {
    // Everything is captured by value, because the thread may outlive both the caller and this
    // resolver.
    std::thread([pending, host, lookup = lookup_] {
      Resolution r = std::unexpected(ResolveError{ResolveError::Kind::failed, "name lookup failed"});
      try {
        // An exception leaving a thread ends the program, so it is swallowed and `r` keeps its
        // preset failure.
        r = lookup(host);
      } catch (...) {
      }
      std::lock_guard lock(pending->mutex);
      pending->result = std::move(r);
      pending->ready.notify_all();
    }).detach();
  } catch (...) {
    return std::unexpected(ResolveError{ResolveError::Kind::failed, "could not start the name lookup"});
  }
  std::unique_lock lock(pending->mutex);
  // The predicate covers spurious wake-ups and a result stored before the wait began.
  if (!pending->ready.wait_until(lock, deadline, [&] { return pending->result.has_value(); })) {
    return std::unexpected(ResolveError{ResolveError::Kind::timed_out, "name lookup timed out"});
  }
  return std::move(*pending->result);
}

const Resolver& system_resolver() {
  static const SystemResolver resolver;
  return resolver;
}

Resolution PublicResolver::resolve(const std::string& host, Deadline deadline) const {
  auto all = KD_TRY(resolver_.resolve(host, deadline));
  std::vector<IpAddress> kept;
  for (const auto& ip : all) {
    // In a mixed answer the refused addresses are dropped and the lookup still succeeds.
    if (policy_.allows(ip)) kept.push_back(ip);
  }
  if (kept.empty()) return std::unexpected(ResolveError{ResolveError::Kind::no_public, std::string(address_text::local)});
  return kept;
}

}  // namespace kd::remote
