#pragma once
// The update feed as the updater reads it, kept apart from the network so it can be tested.
//
// The feed answers 204 when there is nothing newer, or 200 with one JSON object:
//   {"version": "1.2.0", "notes": "...", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}, ...}}
// or, for a feed that already picked the platform, "url" and "signature" beside "version".
// "version" may carry a leading "v"; "notes" and "pub_date" may be absent or null.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/services.hpp"

namespace kd::platform {

// The release platform of this build.
inline constexpr std::string_view kReleasePlatform = "linux-x86_64";

// A Semantic Versioning 2.0.0 version; a leading "v" is accepted. Numbers of any size.
struct SemVer {
  std::string major, minor, patch;  // decimal digits without leading zeros
  std::vector<std::string> pre;     // pre-release identifiers
  static std::optional<SemVer> parse(std::string_view text);
};
// -1, 0 or 1 by the precedence rules (build metadata ignored).
int compare(const SemVer& a, const SemVer& b);

// The feed address with "{{target}}" (the operating system, "linux"), "{{arch}}" ("x86_64") and
// "{{current_version}}" filled in.
std::string expand_feed_url(std::string_view feed, std::string_view current_version);

// An https address without credentials, as its normalised text; the reason otherwise.
Result<std::string> https_address(std::string_view text);

// The release in a feed reply of status 200: the newer release for `platform`, or nothing when the
// feed's version is not newer than `current_version`. The error text says what is wrong.
Result<std::optional<UpdateRelease>> parse_feed(std::string_view body, std::string_view current_version,
                                                std::string_view platform = kReleasePlatform);

}  // namespace kd::platform
