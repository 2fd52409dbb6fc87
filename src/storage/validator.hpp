#pragma once
// The workspace document and its checks. Every function is pure and returns the first failure as
// one text; none of them changes the document (parse_workspace only reads schema version 1 as 2).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kd::storage {

// Largest workspace text read or stored: 32 MiB.
inline constexpr std::size_t kMaxWorkspaceBytes = 33'554'432;
// Most canvases in a workspace.
inline constexpr std::size_t kMaxProjects = 2'000;

// Text shared and not changed: a string of its own, or a stretch of a larger one (the save body
// it came in), which it keeps alive. Only the save that holds that body rewrites it in place
// (compact_text_in_room), and then gives each canvas it moved its new stretch. Two are equal when
// they are the same stretch of the same string (not merely the same bytes).
class SharedText {
 public:
  SharedText() = default;
  // The whole string.
  SharedText(std::shared_ptr<const std::string> whole)  // NOLINT(google-explicit-constructor)
      : owner_(std::move(whole)), size_(owner_ ? owner_->size() : 0) {}
  // The bytes [at, at + size) of `owner`.
  SharedText(std::shared_ptr<const std::string> owner, std::size_t at, std::size_t size)
      : owner_(std::move(owner)), at_(at), size_(size) {}

  std::string_view view() const { return owner_ ? std::string_view(*owner_).substr(at_, size_) : std::string_view(); }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return owner_ != nullptr; }
  // Whether it is the whole of its string.
  bool is_whole() const { return owner_ && at_ == 0 && size_ == owner_->size(); }
  // A string of exactly these bytes: the one held when it is whole, else a copy.
  std::shared_ptr<const std::string> whole() const;
  // Whether it is a stretch of `text`, and where it begins in its string.
  bool within(const std::shared_ptr<std::string>& text) const { return owner_ != nullptr && owner_ == text; }
  // Whether both lie in the same string.
  bool shares_string_with(const SharedText& other) const { return owner_ != nullptr && owner_ == other.owner_; }
  std::size_t at() const { return at_; }

  friend bool operator==(const SharedText&, const SharedText&) = default;

 private:
  std::shared_ptr<const std::string> owner_;
  std::size_t at_ = 0;
  std::size_t size_ = 0;
};

// A canvas that passed validate_project, as the checks across canvases and the compact writer
// need it: its id, the schema version its content needs, and its compact text. `fingerprint` is
// the account outbox's content fingerprint of the canvas once it has also passed the outbox's own
// rules (empty until then).
struct KnownCanvas {
  std::string id;
  std::uint64_t required = 2;
  SharedText text;
  std::string fingerprint;
};

// A workspace document to check and write. With `known` empty it is the whole tree; otherwise
// `known` has one entry per element of its "projects" array, and where an entry is set, that
// element is a stand-in for the canvas the entry describes (checked before and not read again).
//
// `room`, when given, is the save body once read, which the compact text is written into rather
// than a new buffer: taken over when nothing else holds it, or, by compact_text_in_room, written
// around the canvases that lie in it already compact.
struct DocumentParts {
  const json::Value& document;
  std::span<const KnownCanvas* const> known = {};
  std::shared_ptr<std::string> room = nullptr;
};

// The buffer of `room` emptied when nothing else holds it (else a new string), reserved for
// `size` bytes.
std::string text_buffer(const std::shared_ptr<std::string>& room, std::size_t size);

// The compact text of a workspace document around its canvases, its members in key order as
// write_compact writes them: `head` up to the "projects" array's "[", `tail` from its "]" on.
// With `version`, "schemaVersion" is written as that.
struct TextAroundCanvases {
  std::string head;
  std::string tail;
};
TextAroundCanvases compact_text_around_canvases(const json::Value& document,
                                                std::optional<std::uint64_t> version = std::nullopt);

// Writes `head`, the texts (separated by commas) and `tail` into `room` as one text, which then
// begins the room: a text that is a stretch of the room is moved down to its place, which must
// not lie after where it is (texts lying in it come in the order of their places). The place of
// each text, or nothing, the room unchanged, when one would have to move up or the whole does not
// fit the room's capacity.
std::optional<std::vector<std::size_t>> write_in_room(const std::shared_ptr<std::string>& room, std::string_view head,
                                                      std::span<const SharedText> texts, std::string_view tail);

// Checks the document as validate_workspace does (the same failures, in the same order) and
// returns its compact text. The canvases read now are appended to `fresh` (when given) once the
// whole document has passed, in array order, each with the index of its element.
Result<std::string> checked_compact_text(const DocumentParts& parts,
                                         std::vector<std::pair<std::size_t, KnownCanvas>>* fresh = nullptr);

// The same, the text written into `parts.room` where the canvases that lie in it (known ones
// whose text is a stretch of it, in array order) allow: each is moved down to its place, which
// must not lie after where it is. The text is then a stretch of the room, and `fresh` gets every
// canvas (not only those read now), its text the stretch where it now lies. Otherwise, or without
// a room, what checked_compact_text gives.
Result<SharedText> compact_text_in_room(const DocumentParts& parts, std::vector<std::pair<std::size_t, KnownCanvas>>* fresh);

// Text to a checked workspace document (schema version 1 comes back as 2).
Result<json::Value> parse_workspace(std::string_view text);
// The whole document.
Status validate_workspace(const json::Value& document);
// The same with known canvases in place.
Status validate_workspace(const DocumentParts& parts);
// Schema version 1 read as 2, as parse_workspace does before its checks.
void read_version_1_as_2(json::Value& document);
// The whole document as the account workspace stores it: a schema version below the one its
// content needs (required_schema) counts as raised to that one. The version to store.
Result<std::uint64_t> validate_raised_workspace(const json::Value& document);
Result<std::uint64_t> validate_raised_workspace(const DocumentParts& parts);
// The schema version the account workspace stores a document with: its "schemaVersion" raised to
// `required` when it is a non-negative integer below that (signed, as a document built in code
// holds it, or unsigned, as a parsed one does); nothing when it is no non-negative integer.
std::optional<std::uint64_t> raised_schema_version(const json::Value& document, std::uint64_t required);
// One canvas with its items.
Status validate_project(const json::Value& project);
// The least schema version the document's content needs: 4 with a freehand path, else 3 with an
// audio item, else 2.
std::uint64_t required_schema(const json::Value& document);
// The same for one canvas: the document needs the highest version any of its canvases needs.
std::uint64_t project_required_schema(const json::Value& project);

// The string under `key` of at most `max` bytes.
Result<std::string_view> string_field(const json::Value& object, std::string_view key, std::size_t max);
// The number under `key`, finite and at most 1e9 in absolute value.
Result<double> number_field(const json::Value& object, std::string_view key);
// A freehand pen stroke: type "shape" with shape "path".
bool is_path(const json::Value& item);

// A local asset id: 1 to 180 ASCII letters, digits, ".", "_" and "-", not beginning with ".".
bool safe_asset_id(std::string_view id);

}  // namespace kd::storage
