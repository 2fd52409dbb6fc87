#pragma once
// Name resolution for the guarded client: the system resolver run against a deadline, and the
// public resolver that keeps only the addresses the policy allows.
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "remote/address_guard.hpp"

namespace kd::remote {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

struct ResolveError {
  enum class Kind {
    failed,     // the resolver found nothing or failed
    timed_out,  // no answer before the deadline
    no_public,  // only addresses the policy refuses
  };
  Kind kind = Kind::failed;
  std::string text;
};

using Resolution = std::expected<std::vector<IpAddress>, ResolveError>;

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of a host name, in the resolver's order.
  virtual Resolution resolve(const std::string& host, Deadline deadline) const = 0;
};

// The system resolver (getaddrinfo). The lookup runs on a thread of its own; when the deadline
// passes first, the caller gets "timed_out" and the lookup finishes unobserved.
class SystemResolver final : public Resolver {
 public:
  using Lookup = std::function<Resolution(const std::string& host)>;
  // getaddrinfo for a stream socket, any family, addresses deduplicated in order.
  static Resolution getaddrinfo_lookup(const std::string& host);

  explicit SystemResolver(Lookup lookup = &SystemResolver::getaddrinfo_lookup) : lookup_(std::move(lookup)) {}
  Resolution resolve(const std::string& host, Deadline deadline) const override;

 private:
  Lookup lookup_;
};

const Resolver& system_resolver();

// Resolves through another resolver and keeps, in order, the addresses the policy allows; when
// none is left the lookup fails with "不支持访问本机或局域网地址" (kind no_public).
class PublicResolver {
 public:
  PublicResolver(const Resolver& resolver, const AddressPolicy& policy) : resolver_(resolver), policy_(policy) {}
  Resolution resolve(const std::string& host, Deadline deadline) const;

 private:
  const Resolver& resolver_;
  const AddressPolicy& policy_;
};

}  // namespace kd::remote
