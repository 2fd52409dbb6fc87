#pragma once
// Canvas descriptions: a validated canvas with the length of its compact JSON and a content
// fingerprint (SHA-256 of its canonical JSON without "viewport" and "updatedAt"), so that a
// change of view or of modification time is not a change of content.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/outbox/errors.hpp"
#include "cloud_auth/identity.hpp"
#include "core/json.hpp"
#include "storage/validator.hpp"

namespace kd::outbox {

inline constexpr std::size_t kMaxCanvasBytes = 8'388'608;
// The account workspace has the local library's limit.
using storage::kMaxWorkspaceBytes;

// The canonical JSON of a value: the system's compact writer (object members in byte order of
// their keys, no white space, the one number rule). Fingerprints depend on it byte for byte.
void canonical(const json::Value& value, std::string& out);

// Server revisions and live binding texts (see cloud_auth/identity.hpp).
using cloud_auth::valid_revision;

// Equality of JSON values with kinds kept apart: an integer never equals a floating-point number
// (1 is not 1.0), and 0.0 is not -0.0, since each writes a different text.
bool same_json(const json::Value& a, const json::Value& b);

// Trims Unicode White_Space from both ends of UTF-8 text and tells whether anything is left.
bool has_visible_text(std::string_view text);

struct DescriptionSnapshot {
  DescriptionSnapshot();
  // The canvas, shared (snapshots are copied freely; the canvas never changes once captured). A
  // snapshot made by described() reads it from its compact text the first time it is asked for.
  const json::Value& project() const;
  // The canvas's "id" when it is a string.
  std::optional<std::string_view> id() const;
  std::string content_fingerprint;  // 64 lower-case hexadecimal digits
  std::uint64_t serialized_bytes = 0;

  // Validates the canvas (the local library's canvas validator, then the outbox's own rules),
  // measures its compact JSON and fingerprints it. "Invalid native outbox identifier",
  // "Invalid recoverable cloud description" or "Cloud description exceeds the beta limit".
  static Outcome<DescriptionSnapshot> capture(const json::Value& canvas);
  // The same for a canvas the local library's canvas validator has already passed (for example
  // inside a workspace that passed the workspace validator): every other rule still runs.
  // The canvas is taken over without copying it.
  static Outcome<DescriptionSnapshot> capture_validated(std::shared_ptr<const json::Value> canvas);
  // A canvas that capture passed before, from what it gave then: its id, compact text and
  // fingerprint. Nothing is checked or read; the canvas itself is read only if asked for.
  static DescriptionSnapshot described(std::string id, storage::SharedText compact, std::string fingerprint);

  // Recapture: passes when capturing `project` again succeeds with the same fingerprint and size;
  // otherwise "Stored outbox data failed validation; keep the database for recovery".
  Done check();

  // Whether capture made this snapshot or check passed it: its compact text is then known.
  bool proven() const { return static_cast<bool>(compact_); }
  // The compact text of `project` (written on demand when not proven), as it is held: a string of
  // its own or a stretch of a larger text (a save body the canvas lies in).
  storage::SharedText compact() const;
  // The same as a string of its own (a copy when it is a stretch).
  std::shared_ptr<const std::string> compact_text() const { return compact().whole(); }
  // {"project":…,"contentFingerprint":…,"serializedBytes":…} in this order, appended.
  void write(std::string& out) const;
  std::string to_json() const {
    std::string out;
    write(out);
    return out;
  }
  // The length of what write() gives.
  std::size_t written_size() const;
  // Whether `text` is exactly what write() gives, compared piecewise without building it.
  bool written_as(std::string_view text) const;

  // Reads the stored form strictly: exactly the three keys, a JSON object, a string and an
  // unsigned integer. Not checked by recapture here.
  static Outcome<DescriptionSnapshot> from_value(json::Value&& value);

 private:
  static Outcome<DescriptionSnapshot> capture_impl(std::shared_ptr<const json::Value> canvas, bool validated);
  // Null only in a described() snapshot whose canvas has not been read yet.
  mutable std::shared_ptr<const json::Value> project_;
  storage::SharedText compact_;
  // The canvas's id as capture or described() found it (empty: look in the canvas).
  std::string id_;
};

}  // namespace kd::outbox
