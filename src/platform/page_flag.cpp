/*
 * Produces the injected script by turning the host values into a JSON object and putting that, as
 * a script literal, in place of a token in the embedded script text. The values are read afresh on
 * each call and no state is kept.
 */
#include "platform/page_flag.hpp"

#include <cstddef>

#include "core/json.hpp"
#include "platform/web_rules.hpp"

extern const char kd_page_flag_text[];
extern const std::size_t kd_page_flag_text_size;

namespace kd::platform {

namespace {

constexpr std::string_view kHostToken = "__KELPDAWN_HOST__";

}  // namespace

std::string page_flag_host_json(const PageFlagValues& values) {
  json::Value headers = json::Value::object();
  // A header name listed twice keeps its last value, since the object holds one value per name.
  for (const auto& [name, value] : values.headers) headers[name] = value;
  json::Value events = json::Value::object();
  // An empty stream address selects "evaluate", and then no "url" key is written at all.
  if (values.event_stream.empty()) {
    events["kind"] = "evaluate";
  } else {
    events["kind"] = "stream";
    events["url"] = values.event_stream;
  }
  json::Value host = json::Value::object();
  host["windowLabel"] = values.window_label;
  host["productName"] = values.product_name;
  host["platform"] = values.platform;
  host["channel"] = values.channel;
  host["headers"] = std::move(headers);
  host["fileSrc"] = values.file_src;
  host["mediaBase"] = values.media_base;
  host["events"] = std::move(events);
  host["cloudWebUrl"] = values.cloud_web_url;
  host["releasePageUrl"] = values.release_page_url;
  host["supportEmail"] = values.support_email;
  host["canvasInput"] = values.canvas_input;
  return json::to_compact(host);
}

std::string page_flag_script(const PageFlagValues& values) {
  // Built from pointer and size, so the embedded text needs no terminating zero.
  std::string script(kd_page_flag_text, kd_page_flag_text_size);
  const std::string literal = json_as_script_literal(page_flag_host_json(values));
  // The token appears once, as the argument of the outer function, after every comment.
  auto pos = script.rfind(kHostToken);
  // If the token is absent, the script is returned unchanged, without the host values.
  if (pos != std::string::npos) script.replace(pos, kHostToken.size(), literal);
  return script;
}

}  // namespace kd::platform
