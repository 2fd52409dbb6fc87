/*
 * Checks a canvas, writes its compact JSON and hashes the parts that count as content, then keeps
 * the results together as a snapshot. capture and capture_validated meet in capture_impl, which
 * runs the field rules before measuring. Snapshots read by from_value start unproven and become
 * proven through check, which captures the canvas again and compares. A held compact text is the
 * mark of a proven snapshot, and at least one of the canvas and that text is present, so each can
 * be produced from the other. write, written_size and written_as describe the same stored text and
 * must change together.
 */
#include "cloud/outbox/snapshot.hpp"

#include <cmath>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/digest.hpp"
#include "core/random.hpp"
#include "storage/validator.hpp"

namespace kd::outbox {

namespace {

constexpr std::size_t kMaxItems = 20'000;
constexpr double kMaxZoom = 32.0;

// Gives null both for a missing key and for a value that is not an object, so callers can test
// presence in one step.
const json::Value* find(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool text(const json::Value& object, std::string_view key, std::size_t max) {
  return storage::string_field(object, key, max).has_value();
}

// Dereferences the lookup without a test, so it may be called only after text() has passed for the
// same key. The view points into the canvas and lasts only as long as the canvas does.
std::string_view text_of(const json::Value& object, std::string_view key) {
  return find(object, key)->get_ref<const json::String&>();
}

bool number(const json::Value& object, std::string_view key, double* out = nullptr) {
  auto n = storage::number_field(object, key);
  if (!n) return false;
  if (out != nullptr) *out = *n;
  return true;
}

// The text test comes first because text_of needs a string that exists.
bool safe_asset(const json::Value& item) {
  if (!text(item, "assetId", 180)) return false;
  return storage::safe_asset_id(text_of(item, "assetId"));
}

// `seen` holds views of the ids inside the items, so the canvas must stay alive and unchanged
// while the set is in use. A repeated id is caught when its insertion reports that nothing was
// added.
Done check_item(const json::Value& item, std::unordered_set<std::string_view>& seen) {
  constexpr auto bad = OutboxError::invalid_description;
  if (!item.is_object() || !text(item, "id", 128)) return refuse(bad);
  std::string_view id = text_of(item, "id");
  if (id.empty() || !seen.insert(id).second) return refuse(bad);
  if (!text(item, "type", 12)) return refuse(bad);
  std::string_view type = text_of(item, "type");
  const bool media = type == "image" || type == "audio" || type == "video";
  if (!(media || type == "text" || type == "link" || type == "shape")) return refuse(bad);
  if (!text(item, "title", 2000) || !text(item, "createdAt", 80)) return refuse(bad);
  double width = 0;
  double height = 0;
  if (!number(item, "x") || !number(item, "y") || !number(item, "width", &width) || !number(item, "height", &height)) {
    return refuse(bad);
  }
  // Written as a negated comparison so that NaN would be refused along with zero and negative
  // sizes.
  if (!(width > 0) || !(height > 0)) return refuse(bad);
  if (find(item, "content") != nullptr && !text(item, "content", 2'097'152)) return refuse(bad);
  // Image, audio and video items must have an assetId. For text, link and shape items it is
  // optional, but once the key is present its value must pass, so a null there is refused.
  if ((find(item, "assetId") != nullptr || media) && !safe_asset(item)) return refuse(bad);
  if (type == "link") {
    if (!text(item, "url", 8192)) return refuse(bad);
    std::string_view url = text_of(item, "url");
    if (!url.starts_with("https://") && !url.starts_with("http://")) return refuse(bad);
  }
  return {};
}

Done check_fields(const json::Value& canvas) {
  constexpr auto bad = OutboxError::invalid_description;
  if (!text(canvas, "id", 128)) return refuse(bad);
  // A string id of the wrong form gets its own error, invalid_identifier, while the other refusals
  // in this function use invalid_description.
  if (!canonical_id(text_of(canvas, "id"))) return refuse(OutboxError::invalid_identifier);
  if (!text(canvas, "name", 600) || !has_visible_text(text_of(canvas, "name"))) return refuse(bad);
  if (!text(canvas, "createdAt", 80) || !text(canvas, "updatedAt", 80)) return refuse(bad);
  const json::Value* viewport = find(canvas, "viewport");
  double zoom = 0;
  if (viewport == nullptr || !number(*viewport, "x") || !number(*viewport, "y") || !number(*viewport, "zoom", &zoom)) {
    return refuse(bad);
  }
  // Zero is excluded and 32 itself is allowed; NaN fails both comparisons.
  if (!(zoom > 0 && zoom <= kMaxZoom)) return refuse(bad);
  const json::Value* items = find(canvas, "items");
  if (items == nullptr || !items->is_array() || items->size() > kMaxItems) return refuse(bad);
  std::unordered_set<std::string_view> seen;
  // Only the initial reservation is capped at 1024 entries. A larger canvas still fits, as the set
  // grows while items are inserted.
  seen.reserve(std::min<std::size_t>(items->size(), 1024));
  for (const auto& item : *items) {
    KD_TRY(check_item(item, seen));
  }
  return {};
}

// One pass of the writer: the compact text of the canvas, and the fingerprint of the same text
// with the top-level "viewport" and "updatedAt" members left out (which is the canonical text of
// the canvas without them, since both follow the one writer's rules).
struct Measured {
  std::string compact;
  std::string fingerprint;
};

// Writes the canvas member by member and notes where each one lies, so the fingerprint can be
// taken from the bytes already written instead of writing the canvas a second time.
Outcome<Measured> measure(const json::Value& canvas) {
  if (!canvas.is_object()) return refuse(OutboxError::invalid_description);
  // Offsets are kept rather than views because the text may move in memory as it grows. They
  // exclude the commas: in {"id":"a","name":"n"} the members lie at 1 to 9 and 10 to 20, with the
  // end exclusive.
  struct Span {
    std::size_t begin;
    std::size_t end;
    bool fingerprinted;
  };
  Measured out;
  std::vector<Span> spans;
  spans.reserve(canvas.size());
  out.compact.push_back('{');
  bool first = true;
  for (auto it = canvas.begin(); it != canvas.end(); ++it) {
    if (!first) out.compact.push_back(',');
    first = false;
    const std::size_t begin = out.compact.size();
    json::write_string(it.key(), out.compact);
    out.compact.push_back(':');
    json::write_compact(it.value(), out.compact);
    spans.push_back({begin, out.compact.size(), it.key() != "viewport" && it.key() != "updatedAt"});
    // Testing after each member stops an oversized canvas early, before the members that follow
    // are written.
    if (out.compact.size() > kMaxCanvasBytes) return refuse(OutboxError::beta_limit);
  }
  out.compact.push_back('}');
  // The closing brace adds one byte, so the size is tested again. A text of exactly
  // kMaxCanvasBytes passes.
  if (out.compact.size() > kMaxCanvasBytes) return refuse(OutboxError::beta_limit);
  Sha256 sha;
  sha.update(std::string_view("{"));
  bool first_hashed = true;
  const std::string_view whole(out.compact);
  for (const Span& span : spans) {
    if (!span.fingerprinted) continue;
    // Commas are added between hashed members only, so a skipped member leaves no trace.
    // {"id":"a","updatedAt":"t"} is hashed as {"id":"a"}.
    if (!first_hashed) sha.update(std::string_view(","));
    first_hashed = false;
    sha.update(whole.substr(span.begin, span.end - span.begin));
  }
  sha.update(std::string_view("}"));
  out.fingerprint = sha.finish_hex();
  return out;
}

// Code points of the Unicode White_Space property.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

void canonical(const json::Value& value, std::string& out) { json::write_compact(value, out); }

// Compares by what would be written and not by how a number is held: 5 stored as signed equals 5
// stored as unsigned, while 5 and 5.0 differ.
bool same_json(const json::Value& a, const json::Value& b) {
  using T = json::Value::value_t;
  const bool a_int = a.is_number_integer();  // signed or unsigned
  const bool b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!(a_int && b_int)) return false;
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    // One unsigned and one signed: equal only when the signed one is not negative.
    const json::Value& s = a.is_number_unsigned() ? b : a;
    const json::Value& u = a.is_number_unsigned() ? a : b;
    auto sv = s.get<std::int64_t>();
    // The sign is tested before the cast, because -1 converted to unsigned would become the
    // largest 64-bit value and could match it.
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::number_float: {
      double x = a.get<double>();
      double y = b.get<double>();
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case T::object: {
      if (a.size() != b.size()) return false;
      auto ia = a.begin();
      auto ib = b.begin();
      // Both objects are walked in step, which works because members are held in key order; the
      // first differing key or value ends the comparison.
      for (; ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !same_json(ia.value(), ib.value())) return false;
      }
      return true;
    }
    case T::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_json(a[i], b[i])) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// Decodes one character at a time and stops at the first that is not white space. Empty text gives
// false. The bytes C2 A0 decode to 0x80 | 0x20 = 0xA0, a no-break space, so a name made only of
// those has no visible text.
bool has_visible_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    char32_t c = 0;
    std::size_t n = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0 && i + 1 < text.size()) {
      c = ((b & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
      n = 2;
    } else if ((b & 0xF0) == 0xE0 && i + 2 < text.size()) {
      c = ((b & 0x0F) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
          (static_cast<unsigned char>(text[i + 2]) & 0x3F);
      n = 3;
    } else {
      return true;  // four-byte characters are never white space
    }
    if (!white_space(c)) return true;
    i += n;
  }
  return false;
}

// Starts with a JSON null as the canvas and no compact text, so a default snapshot counts as
// unproven and project() has something to return.
DescriptionSnapshot::DescriptionSnapshot() : project_(std::make_shared<const json::Value>()) {}

// The parsed canvas is kept in the mutable member, so only the first call on a described snapshot
// pays for parsing. A copy made before that call parses for itself.
const json::Value& DescriptionSnapshot::project() const {
  if (!project_) {
    // The text is this program's own compact writing of a canvas that passed capture.
    auto parsed = json::parse(compact_.view());
    if (!parsed) throw std::logic_error("a described canvas's text does not read back");
    project_ = std::make_shared<const json::Value>(std::move(*parsed));
  }
  return *project_;
}

// Snapshots from from_value have no id of their own, so the lookup goes to the canvas. The
// returned view belongs to this snapshot or its canvas and must not outlive them.
std::optional<std::string_view> DescriptionSnapshot::id() const {
  if (!id_.empty()) return std::string_view(id_);
  auto it = project().find("id");
  if (it == project().end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const json::String&>());
}

// The canvas pointer is cleared because the constructor's null value would otherwise be returned
// by project() in place of the canvas. The size is taken before the text is moved away.
DescriptionSnapshot DescriptionSnapshot::described(std::string id, storage::SharedText compact, std::string fingerprint) {
  DescriptionSnapshot snapshot;
  snapshot.project_.reset();
  snapshot.serialized_bytes = compact.size();
  snapshot.compact_ = std::move(compact);
  snapshot.content_fingerprint = std::move(fingerprint);
  snapshot.id_ = std::move(id);
  return snapshot;
}

Outcome<DescriptionSnapshot> DescriptionSnapshot::capture_impl(std::shared_ptr<const json::Value> shared, bool validated) {
  const json::Value& canvas = *shared;
  if (!validated && !storage::validate_project(canvas)) return refuse(OutboxError::invalid_description);
  // The field rules run before measuring, so a canvas that breaks one is refused without being
  // written or hashed. They also guarantee the string id that text_of reads below.
  KD_TRY(check_fields(canvas));
  auto measured = KD_TRY(measure(canvas));
  DescriptionSnapshot snapshot;
  snapshot.id_ = text_of(canvas, "id");
  // Only the pointer moves; the canvas object stays where it is, so the `canvas` reference remains
  // valid.
  snapshot.project_ = std::move(shared);
  snapshot.content_fingerprint = std::move(measured.fingerprint);
  snapshot.serialized_bytes = measured.compact.size();
  // The compact text is kept so that storing the snapshot does not write the canvas again.
  snapshot.compact_ = std::make_shared<const std::string>(std::move(measured.compact));
  return snapshot;
}

Outcome<DescriptionSnapshot> DescriptionSnapshot::capture(const json::Value& canvas) {
  // The canvas is copied here, so the caller may change its own value afterwards without affecting
  // the snapshot.
  return capture_impl(std::make_shared<const json::Value>(canvas), false);
}

Outcome<DescriptionSnapshot> DescriptionSnapshot::capture_validated(std::shared_ptr<const json::Value> canvas) {
  return capture_impl(std::move(canvas), true);
}

// A proven snapshot passes at once. Otherwise the fingerprint and size read from storage must
// equal the ones worked out anew, and a refusal leaves the snapshot unproven and unchanged.
Done DescriptionSnapshot::check() {
  if (proven()) return {};
  auto again = capture_impl(project_, false);
  if (!again || again->content_fingerprint != content_fingerprint || again->serialized_bytes != serialized_bytes) {
    return refuse(OutboxError::stored_data);
  }
  // Taking over the text is what makes the snapshot proven, so it may happen only after the
  // comparison.
  compact_ = std::move(again->compact_);
  return {};
}

// The text of an unproven snapshot is written anew on each call and not kept. Storing it in
// compact_ would make proven() true without a check.
storage::SharedText DescriptionSnapshot::compact() const {
  if (compact_) return compact_;
  auto text = std::make_shared<std::string>();
  json::write_compact(*project_, *text);
  return storage::SharedText(std::move(text));
}

namespace {
constexpr std::string_view kProjectHead = "{\"project\":";
}

void DescriptionSnapshot::write(std::string& out) const {
  out.append(kProjectHead);
  if (compact_) {
    out.append(compact_.view());
  } else {
    json::write_compact(*project_, out);
  }
  out.append(",\"contentFingerprint\":");
  json::write_string(content_fingerprint, out);
  out.append(",\"serializedBytes\":");
  out.append(std::to_string(serialized_bytes));
  out.push_back('}');
}

// Has to agree with write() to the byte, since parse_pending_like uses it to find where a snapshot
// begins. With a 64-digit fingerprint, a compact text of 1000 bytes and serialized_bytes 1000, it
// gives 11 + 1000 + 111 + 1 = 1123. For an unproven snapshot each call writes the whole canvas.
std::size_t DescriptionSnapshot::written_size() const {
  std::string tail = ",\"contentFingerprint\":";
  json::write_string(content_fingerprint, tail);
  tail += ",\"serializedBytes\":";
  tail += std::to_string(serialized_bytes);
  return kProjectHead.size() + compact().size() + tail.size() + 1;
}

bool DescriptionSnapshot::written_as(std::string_view text) const {
  if (!compact_) return text == to_json();
  if (!text.starts_with(kProjectHead)) return false;
  text.remove_prefix(kProjectHead.size());
  // Each matched part is cut off the front, and the closing comparison is for equality, so extra
  // characters after the last brace make the result false.
  if (!text.starts_with(compact_.view())) return false;
  text.remove_prefix(compact_.size());
  std::string tail = ",\"contentFingerprint\":";
  json::write_string(content_fingerprint, tail);
  tail += ",\"serializedBytes\":";
  tail += std::to_string(serialized_bytes);
  tail.push_back('}');
  return text == tail;
}

// Takes the canvas out of `value` by moving, so the caller should not use that member afterwards.
// The result is unproven: the fingerprint and size are only what the text claims until check()
// compares them.
Outcome<DescriptionSnapshot> DescriptionSnapshot::from_value(json::Value&& value) {
  constexpr auto bad = OutboxError::stored_data;
  // Three members together with three successful lookups mean that no other key can be present.
  if (!value.is_object() || value.size() != 3) return refuse(bad);
  auto project = value.find("project");
  auto fingerprint = value.find("contentFingerprint");
  auto bytes = value.find("serializedBytes");
  if (project == value.end() || fingerprint == value.end() || bytes == value.end()) return refuse(bad);
  if (!project->is_object() || !fingerprint->is_string() || !bytes->is_number_unsigned()) return refuse(bad);
  DescriptionSnapshot snapshot;
  snapshot.content_fingerprint = fingerprint->get<std::string>();
  snapshot.serialized_bytes = bytes->get<std::uint64_t>();
  snapshot.project_ = std::make_shared<const json::Value>(std::move(*project));
  return snapshot;
}

}  // namespace kd::outbox
