#pragma once
// The web commands with the client settings given. The command table registers them with the
// built-in settings (public addresses only, system resolver); tests pass settings that reach a
// loopback fixture.
#include "app/channel/command.hpp"
#include "remote/guarded_client.hpp"

namespace kd::app {

// fetch_web_page {url}: the page, or one text.
Reply fetch_web_page_with(const Call& call, const remote::ClientOptions& options);
// import_remote_image {url, expectedGeneration?}: downloads without a lease, then stores the image
// through the asset frame.
Reply import_remote_image_with(const Context& context, const Call& call, const remote::ClientOptions& options);

}  // namespace kd::app
