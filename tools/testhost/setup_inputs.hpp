#pragma once
// Test inputs the test host takes as kdcall does: a stored account session with its credential, and
// another application's content on the in-memory clipboard.
#include <filesystem>
#include <optional>
#include <string>

#include "app/channel/command.hpp"
#include "cloud_auth/vault.hpp"
#include "core/result.hpp"
#include "platform/fake/fake_pasteboard.hpp"

namespace kd::testhost {

// Writes "session.json" (and "device.json" when missing) for {"accountId","sessionId","expiresAt"}
// and puts `credential` for it in the in-memory store.
Status store_session(const std::filesystem::path& data_dir, const std::string& text,
                     const std::optional<std::string>& credential, cloud_auth::MemoryVault& vault);

// {"text":T[,"html":H]} | {"files":[paths]} | {"png":BASE64} | {} (nothing).
app::Reply set_foreign_clipboard(platform::fake::FakePasteboard& pasteboard, const std::string& text);

}  // namespace kd::testhost
