#pragma once
// The loopback media endpoint. WebKitGTK's <video> and <audio> do not load from custom URL schemes,
// so media elements read local and account media over HTTP from 127.0.0.1 instead:
//   http://127.0.0.1:<port>/<token>/<scheme>/<path as the scheme URL has it>
// where <scheme> is "asset" or "cloudasset" and <token> is an unguessable per-process value. Each
// request goes to the same request function as the scheme ("one handler, two transports"), so the
// scope, lease and validation rules are identical. GET and HEAD only (account media answer other
// methods themselves, with "Allow"); the Host header must name
// the endpoint itself. At most 32 requests are served at a time; the rest wait their turn in
// arrival order (up to 256 of them; past that a request gets 503 with "Retry-After").
//
// Requests whose answer may take long (a reduced copy of a picture, made on the media queue) hold
// no serving slot while they wait for it: they are handed to their handler at once, their
// connections are watched (a peer that hangs up marks its request abandoned, so the work is
// dropped), and their answers are written in a serving slot like any other. So a plain request
// never waits behind them. Up to 256 of them wait at a time (past that: 503).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "platform/scheme.hpp"

namespace kd::app {

class MediaEndpoint {
 public:
  // Binds 127.0.0.1 on a free port and serves on its own threads. `waits_long` names the requests
  // that wait for their answer without a serving slot; their handler is called on the endpoint's
  // accepting thread, so it must answer from another (as the scheme handlers do).
  using Predicate = std::function<bool(const platform::SchemeRequest&)>;
  static Result<std::unique_ptr<MediaEndpoint>> start(std::map<std::string, platform::SchemeHandler> handlers,
                                                      Predicate waits_long = {});
  ~MediaEndpoint();
  MediaEndpoint(const MediaEndpoint&) = delete;
  MediaEndpoint& operator=(const MediaEndpoint&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", for the content security policy.
  std::string origin() const;
  // "http://127.0.0.1:<port>/<token>/", the prefix of every media URL.
  std::string base_url() const;

  struct Impl;

 private:
  MediaEndpoint() = default;
  std::shared_ptr<Impl> impl_;
};

// The content security policy with the endpoint's origin added to media-src.
std::string policy_with_media_origin(const std::string& policy, const std::string& origin);

}  // namespace kd::app
