/*
 * Turns JSON given by a test into starting conditions: a stored cloud session, or clipboard
 * content that appears to come from another application. Both functions parse and check their text
 * before changing anything and report problems as error values.
 */
#include "setup_inputs.hpp"

#include <cstdint>
#include <vector>

#include "cloud_auth/session_files.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"

namespace kd::testhost {

Status store_session(const std::filesystem::path& data_dir, const std::string& text,
                     const std::optional<std::string>& credential, cloud_auth::MemoryVault& vault) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return fail("not a JSON object");
  const auto& v = *value;
  if (!v.contains("accountId") || !v["accountId"].is_string() || !v.contains("sessionId") ||
      !v["sessionId"].is_string() || !v.contains("expiresAt") || !v["expiresAt"].is_number_integer()) {
    return fail("expected accountId, sessionId (strings) and expiresAt (integer)");
  }
  std::error_code ec;
  // The error_code overload keeps a failure from throwing; the code goes on to
  // prepare_session_folder, whose error is the one returned.
  std::filesystem::create_directories(data_dir, ec);
  auto folder = cloud_auth::prepare_session_folder(data_dir);
  if (!folder) return fail(folder.error());
  // The same device id goes into the session file and the vault entry, which ties the two
  // together.
  auto device_id = cloud_auth::load_or_create_device_id(folder->folder);
  if (!device_id) return fail(device_id.error());
  cloud_auth::PersistedSession session{v["accountId"].get<std::string>(), v["sessionId"].get<std::string>(),
                                       *device_id, v["expiresAt"].get<std::int64_t>()};
  if (auto written = cloud_auth::write_session_file(folder->folder / cloud_auth::kSessionFile, session); !written) {
    return written;
  }
  // The credential is stored only after the session file was written, so a failed write leaves no
  // vault entry behind. Without a credential the session exists on disk alone.
  if (credential) {
    auto ns = cloud_auth::account_namespace(session.account_id);
    if (!ns) return fail(ns.error());
    vault.put_raw(*ns, *device_id, *credential);
  }
  return ok();
}

app::Reply set_foreign_clipboard(platform::fake::FakePasteboard& pasteboard, const std::string& text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return app::Reply::error("pasteboard: expected a JSON object");
  const auto& v = *value;
  auto string_at = [&](const char* key) -> std::optional<std::string> {
    if (!v.contains(key) || !v[key].is_string()) return std::nullopt;
    return v[key].get<std::string>();
  };
  // One kind is set per call, in the order files, png, text. A png that is not a string is passed
  // over, so a body with png 5 and text "a" sets the text; a text that is not a string is an
  // error.
  if (v.contains("files")) {
    if (!v["files"].is_array()) return app::Reply::error("pasteboard: files must be an array of paths");
    std::vector<std::string> paths;
    for (const auto& p : v["files"]) {
      if (!p.is_string()) return app::Reply::error("pasteboard: files must be an array of paths");
      paths.push_back(p.get<std::string>());
    }
    pasteboard.set_foreign_files(std::move(paths));
  } else if (auto png = string_at("png")) {
    auto bytes = base64_decode(*png);
    if (!bytes) return app::Reply::error("pasteboard: png must be base64");
    pasteboard.set_foreign_png(std::string(bytes->begin(), bytes->end()));
  } else if (v.contains("text")) {
    auto plain = string_at("text");
    if (!plain) return app::Reply::error("pasteboard: text must be a string");
    // The html is optional and counts only beside text: a body with html alone empties the
    // clipboard.
    pasteboard.set_foreign_text(std::move(plain), string_at("html"));
  } else {
    pasteboard.set_foreign_empty();
  }
  return app::Reply::null();
}

}  // namespace kd::testhost
