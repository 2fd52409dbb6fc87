/*
 * Decides whether a workspace document may be loaded or stored, and writes an accepted one out as
 * compact text. check_parts and validate_raised_workspace settle the schema version and hand over
 * to check_workspace, which goes from the workspace down to its canvases and their items and stops
 * at the first failure. The compact writers run check_parts first and rely on it when they index
 * "projects". Canvases passed in as known skip the item checks and lend their kept text, which may
 * be a stretch of the save body itself, so buffer ownership and the order of moves matter there.
 */
#include "storage/validator.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace kd::storage {

namespace {

using json::Value;

constexpr std::string_view kVersionText = "不支持的数据版本，请使用兼容的岚苇版本打开";
constexpr double kNumberLimit = 1'000'000'000.0;
constexpr std::size_t kMaxItems = 20'000;
constexpr std::size_t kMaxRuns = 20'000;
// Counted in bytes, not characters: 2 MiB, applied to an item's content and again to the joined
// length of its text runs.
constexpr std::size_t kMaxText = 2'097'152;
// Counts single numbers, so with the even count check_points asks for, a stroke has at most 2,000
// pairs.
constexpr std::size_t kMaxPathNumbers = 4'000;

// The value under `key`, or null when absent or when `object` is not an object.
const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& map = object.get_ref<const Value::object_t&>();
  auto it = map.find(key);
  // The pointer leads into the document's own map, so it and the views taken through it hold only
  // while the document is left unchanged.
  return it == map.end() ? nullptr : &it->second;
}

bool is_string_equal(const Value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->get_ref<const json::String&>() == text;
}

// A non-negative integer that is not a float.
std::optional<std::uint64_t> as_unsigned(const Value& v) {
  // The unsigned case goes first so that a value above the signed 64-bit range is not read through
  // the signed type. A float such as 2.0 matches neither case and gives nothing.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// One code point of UTF-8 starting at `i`; malformed bytes count as one byte each (and as
// non-white-space).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  // Set before any early return, so a caller that adds `len` moves forward even on a malformed
  // byte.
  len = 1;
  if (b < 0x80) return b;
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  // A stray continuation byte (0x80 to 0xBF) has extra == 0; the second test catches a sequence
  // cut off by the end of the text before the loop would read past it.
  if (extra == 0 || i + static_cast<std::size_t>(extra) >= s.size()) return 0xFFFD;
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for one, two or three further
  // bytes. For E3 80 80 the lead gives 3, then 0xC0, then 0x3000, the ideographic space that
  // is_unicode_space accepts.
  char32_t cp = b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (c & 0x3F);
  }
  len = static_cast<std::size_t>(extra) + 1;
  return cp;
}

bool is_unicode_space(char32_t c) {
  // The zero-width space U+200B lies just past the 0x2000 to 0x200A range, so it counts as visible
  // text here.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True when the text holds something other than Unicode white space.
bool has_non_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    char32_t c = decode_at(s, i, len);
    if (!is_unicode_space(c)) return true;
    i += len;
  }
  return false;
}

// Accepts "none" or "#" with six hex digits in either case; a short form such as "#FFF" fails on
// its length. The length test also comes before s[0] is read, so an empty string is simply
// refused.
bool is_colour(const Value& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const json::String&>();
  if (s == "none") return true;
  if (s.size() != 7 || s[0] != '#') return false;
  for (std::size_t i = 1; i < 7; ++i) {
    char c = s[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool one_of(const Value& v, std::initializer_list<std::string_view> choices) {
  // A value of the wrong type is answered like an unknown choice, so callers need only one failure
  // text for both.
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const json::String&>();
  for (auto c : choices) {
    if (s == c) return true;
  }
  return false;
}

// Ties "points" to freehand paths in both directions: a path must have them and an item of another
// kind must not. The array is flat, so [0.1, 0.2, 0.5, 0.9] passes with four numbers while three
// numbers fail the even-count test.
Status check_points(const Value& item) {
  const Value* points = member(item, "points");
  if (!is_path(item)) {
    if (points != nullptr) return fail("画笔线条无效");
    return ok();
  }
  if (points == nullptr || !points->is_array()) return fail("画笔线条无效");
  std::size_t n = points->size();
  if (n < 2 || n > kMaxPathNumbers || n % 2 != 0) return fail("画笔线条无效");
  for (const auto& p : *points) {
    if (!p.is_number()) return fail("画笔线条无效");
    double d = p.get<double>();
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(d >= 0.0 && d <= 1.0)) return fail("画笔线条无效");
  }
  return ok();
}

Status check_text_runs(const Value& runs, const Value* content) {
  if (!runs.is_array()) return fail("Invalid text formatting");
  if (runs.size() > kMaxRuns) return fail("Too many text runs");
  // The runs' texts, joined, must equal the content; compared as they come instead of building
  // the joined text.
  std::string_view expected;
  // With no content the expected text stays empty, so only runs whose texts are all empty can
  // match.
  if (content != nullptr && content->is_string()) expected = content->get_ref<const json::String&>();
  std::size_t total = 0;
  bool matches = true;
  for (const auto& run : runs) {
    const std::string_view text = KD_TRY(string_field(run, "text", kMaxText));
    total += text.size();
    // Checking after each run keeps `total` small: it is at most kMaxText before an addition and
    // each text is too, so the sum cannot overflow.
    if (total > kMaxText) return fail("Text too long");
    if (matches) {
      std::size_t start = total - text.size();
      // The size comparison must come first: it keeps `start` inside `expected`, where substr
      // would otherwise throw. With content "abcd" and runs "ab", "cd", the second run has total 4
      // and start 2 and is compared with "cd"; a second run "cdX" makes total 5 and stops before
      // substr.
      matches = total <= expected.size() && expected.substr(start, text.size()) == text;
    }
    for (std::string_view flag : {"bold", "italic", "underline", "strike"}) {
      const Value* v = member(run, flag);
      // A mismatch found above does not end the loop, so a formatting error in this or a later run
      // is reported ahead of the mismatch.
      if (v != nullptr && !v->is_boolean()) return fail("Invalid text formatting");
    }
    if (const Value* h = member(run, "highlight")) {
      if (!h->is_string()) return fail("Invalid text formatting");
      const auto& s = h->get_ref<const json::String&>();
      if (s.empty() || s.size() > 16) return fail("Invalid text formatting");
      for (char c : s) {
        if (c < 'a' || c > 'z') return fail("Invalid text formatting");
      }
    }
  }
  // The length test catches runs that stop early: "ab" alone matches the start of "abcd", but
  // total is 2 and not 4.
  if (!matches || total != expected.size()) return fail("Text formatting does not match content");
  return ok();
}

Status check_number_range(const Value& item, std::string_view key, double low, double high,
                          std::string_view text) {
  // An absent field passes. A present one must first satisfy number_field, so a wrong type gives
  // that function's message and only a number outside [low, high], both ends included, gives
  // `text`.
  if (member(item, key) == nullptr) return ok();
  auto n = KD_TRY(number_field(item, key));
  if (!(n >= low && n <= high)) return fail(std::string(text));
  return ok();
}

// Checks one item field by field; the order decides which failure is reported when several apply.
// `seen_ids` is shared by the items of one canvas and holds views into the document's strings, so
// the document must not change while the set is in use.
Status validate_item(const Value& item, std::unordered_set<std::string_view>& seen_ids) {
  // 1. id
  auto id = KD_TRY(string_field(item, "id", 128));
  // The insertion does the duplicate test as well: `.second` is false when an earlier item of the
  // canvas has the same id.
  if (id.empty() || !seen_ids.insert(id).second) return fail("素材标识为空或重复");
  // 2. type
  auto type = KD_TRY(string_field(item, "type", 12));
  const bool media = type == "image" || type == "video" || type == "audio";
  if (!media && type != "shape" && type != "text" && type != "link") return fail("不支持的素材类型");
  // 3, 4
  KD_TRY(string_field(item, "title", 2'000));
  KD_TRY(string_field(item, "createdAt", 80));
  // 5, 6
  for (std::string_view key : {"x", "y"}) {
    // The value is not needed, only the check that it is a finite number within the limit;
    // negative positions are allowed, unlike the sizes below.
    KD_TRY(number_field(item, key));
  }
  for (std::string_view key : {"width", "height"}) {
    auto r = KD_TRY(number_field(item, key));
    if (!(r > 0)) return fail("素材尺寸无效");
  }
  // 7. groupId
  if (member(item, "groupId") != nullptr) {
    auto g = KD_TRY(string_field(item, "groupId", 128));
    if (g.empty()) return fail("编组标识无效");
  }
  // 8. shape
  if (type == "shape") {
    const Value* shape = member(item, "shape");
    // Reached only for type "shape"; a "shape" member on an item of another type is not looked at.
    if (shape == nullptr || !one_of(*shape, {"rectangle", "ellipse", "diamond", "triangle", "arrow", "path"}))
      return fail("图形类型无效");
  }
  // 9. points
  KD_TRY(check_points(item));
  // 10. colours
  for (std::string_view key : {"fill", "stroke", "textColor"}) {
    const Value* v = member(item, key);
    if (v != nullptr && !is_colour(*v)) return fail("图形颜色无效");
  }
  // 11. opacities
  for (std::string_view key : {"textOpacity", "fillOpacity", "strokeOpacity"}) {
    KD_TRY(check_number_range(item, key, 0.0, 1.0, "透明度数值无效"));
  }
  // 12. arrowAxis
  if (const Value* v = member(item, "arrowAxis"); v != nullptr && !one_of(*v, {"horizontal", "vertical", "diagonal"}))
    return fail("箭头方向无效");
  // 13. fontSize, strokeWidth
  KD_TRY(check_number_range(item, "fontSize", 8.0, 200.0, "样式数值无效"));
  KD_TRY(check_number_range(item, "strokeWidth", 1.0, 20.0, "样式数值无效"));
  // 14. textStyle
  if (const Value* v = member(item, "textStyle"); v != nullptr && !one_of(*v, {"plain", "note"}))
    return fail("文字样式无效");
  // 15. flips
  for (std::string_view key : {"flipX", "flipY"}) {
    const Value* v = member(item, key);
    if (v != nullptr && !v->is_boolean()) return fail("箭头方向无效");
  }
  // 16. content
  const Value* content = member(item, "content");
  // Content is optional, but after this line it is either absent or a string within the limit,
  // which is what check_text_runs compares against.
  if (content != nullptr && (!content->is_string() || content->get_ref<const json::String&>().size() > kMaxText))
    return fail("文字内容太长或无效");
  // 17. textRuns
  if (const Value* runs = member(item, "textRuns")) {
    KD_TRY(check_text_runs(*runs, content));
  }
  // 18. link preview texts
  for (std::string_view key : {"linkTitle", "linkDescription", "linkPreviewUrl"}) {
    if (member(item, key) == nullptr) continue;
    KD_TRY(string_field(item, key, 32'768));
  }
  // 19. assetId
  if (media || member(item, "assetId") != nullptr) {
    // Image, video and audio items must have an asset id; for the other types it may be missing
    // but is held to the same rules when present.
    auto a = KD_TRY(string_field(item, "assetId", 180));
    if (!safe_asset_id(a)) return fail("素材文件标识不安全");
  }
  // 20. url
  if (type == "link") {
    // The address is required only of link items and must begin with one of the two schemes in
    // lower case.
    const std::string_view url = KD_TRY(string_field(item, "url", 8'192));
    if (!url.starts_with("https://") && !url.starts_with("http://")) return fail("网页仅支持 http 或 https 链接");
  }
  return ok();
}

bool is_audio(const Value& item) { return is_string_equal(member(item, "type"), "audio"); }

}  // namespace

// The limit is in bytes. The result is a view of the document's own string, not a copy, so it must
// not outlive the document or a change to that member.
Result<std::string_view> string_field(const Value& object, std::string_view key, std::size_t max) {
  const Value* v = member(object, key);
  if (v == nullptr || !v->is_string()) return fail("数据缺少文字字段 " + std::string(key));
  const auto& s = v->get_ref<const json::String&>();
  if (s.size() > max) return fail("字段 " + std::string(key) + " 太长");
  return std::string_view(s);
}

Result<double> number_field(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr || !v->is_number()) return fail("数据缺少数值字段 " + std::string(key));
  double d = v->get<double>();
  // Finiteness is tested on its own because a NaN compares false with the limit and would get past
  // the second test.
  if (!std::isfinite(d) || std::fabs(d) > kNumberLimit) return fail("字段 " + std::string(key) + " 超出范围");
  return d;
}

bool is_path(const Value& item) {
  return is_string_equal(member(item, "type"), "shape") && is_string_equal(member(item, "shape"), "path");
}

bool safe_asset_id(std::string_view id) {
  // Refusing a leading "." rules out "." and ".." as ids, and the character set below has no slash
  // of either kind. An id such as "a.b-1" passes.
  if (id.empty() || id.size() > 180 || id.front() == '.') return false;
  for (char c : id) {
    bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '_' || c == '-';
    if (!good) return false;
  }
  return true;
}

namespace {

// The schema version the content of `parts` needs; a known canvas counts with its own record.
std::uint64_t required_schema(const DocumentParts& parts) {
  const Value* projects = member(parts.document, "projects");
  // This can run before the document's shape has been checked, so a missing or wrong "projects"
  // gives the lowest version and is left for check_workspace to report.
  if (projects == nullptr || !projects->is_array()) return 2;
  std::uint64_t required = 2;
  // 4 is the highest answer project_required_schema gives, so the scan ends once it is reached.
  for (std::size_t i = 0; i < projects->size() && required < 4; ++i) {
    const KnownCanvas* known = parts.known.empty() ? nullptr : parts.known[i];
    required = std::max(required, known != nullptr ? known->required : project_required_schema((*projects)[i]));
  }
  return required;
}

}  // namespace

std::uint64_t required_schema(const Value& document) { return required_schema(DocumentParts{document}); }

std::uint64_t project_required_schema(const Value& project) {
  const Value* items = member(project, "items");
  if (items == nullptr || !items->is_array()) return 2;
  bool audio = false;
  for (const auto& item : *items) {
    // A path settles the answer at once, while audio only raises it to 3 and the scan goes on,
    // since a path may follow. Items [audio, path] give 4, [audio, text] give 3.
    if (is_path(item)) return 4;
    audio = audio || is_audio(item);
  }
  return audio ? 3 : 2;
}

// Checks a canvas's own fields before its items, so a fault in the name or viewport is reported
// without walking the items. Item ids need to be unique only within the canvas, because the set of
// seen ids starts empty here.
Status validate_project(const Value& project) {
  // 1, 2
  auto id = KD_TRY(string_field(project, "id", 128));
  if (id.empty()) return fail("画布名称或标识为空");
  auto name = KD_TRY(string_field(project, "name", 600));
  if (!has_non_space(name)) return fail("画布名称或标识为空");
  // 3, 4
  KD_TRY(string_field(project, "createdAt", 80));
  KD_TRY(string_field(project, "updatedAt", 80));
  // 5-7
  const Value* viewport = member(project, "viewport");
  if (viewport == nullptr) return fail("缺少画布位置");
  for (std::string_view key : {"x", "y", "zoom"}) {
    KD_TRY(number_field(*viewport, key));
  }
  // Read a second time without a check, which holds because the loop above has already returned if
  // "zoom" was not a valid number.
  double zoom = *number_field(*viewport, "zoom");
  if (!(zoom > 0.0 && zoom <= 32.0)) return fail("画布缩放超出范围");
  // 8-10
  const Value* items = member(project, "items");
  if (items == nullptr || !items->is_array()) return fail("缺少画布素材列表");
  if (items->size() > kMaxItems) return fail("单个画布最多支持 20000 项素材");
  std::unordered_set<std::string_view> seen;
  seen.reserve(items->size());
  for (const auto& item : *items) {
    KD_TRY(validate_item(item, seen));
  }
  return ok();
}

namespace {

// The workspace checks with `version` as its schema version and `required` as the version its
// content needs.
Status check_workspace(const DocumentParts& parts, std::optional<std::uint64_t> version, std::uint64_t required) {
  const Value& document = parts.document;
  // 1
  if (!version || *version < 2 || *version > 4 || *version < required) return fail(std::string(kVersionText));
  // 2, 3
  const Value* projects = member(document, "projects");
  if (projects == nullptr || !projects->is_array()) return fail("缺少画布列表");
  if (projects->empty() || projects->size() > kMaxProjects) return fail("画布数量无效");
  // 4
  auto active = KD_TRY(string_field(document, "activeProjectId", 128));
  // 5: a known canvas passed validate_project when it was read.
  std::unordered_set<std::string_view> ids;
  // Holds views into the known canvases' ids or the document's strings. It is filled completely
  // before the active id is looked up, so a broken or duplicate canvas is reported ahead of an
  // active id that matches none.
  ids.reserve(projects->size());
  for (std::size_t i = 0; i < projects->size(); ++i) {
    const KnownCanvas* known = parts.known.empty() ? nullptr : parts.known[i];
    std::string_view id;
    if (known != nullptr) {
      // The element in the array is not read here: the id comes from the entry, and it still takes
      // part in the duplicate test with the canvases read now.
      id = known->id;
    } else {
      const Value& project = (*projects)[i];
      KD_TRY(validate_project(project));
      id = *string_field(project, "id", 128);
    }
    if (!ids.insert(id).second) return fail("画布标识重复");
  }
  // 6
  if (!ids.contains(active)) return fail("当前画布不存在");
  return ok();
}

std::optional<std::uint64_t> version_of(const Value& document) {
  const Value* version = member(document, "schemaVersion");
  return version == nullptr ? std::nullopt : as_unsigned(*version);
}

// Known canvases come with one place per element of "projects"; anything else is a caller's fault.
void require_known_places(const DocumentParts& parts) {
  // Must run before code that indexes `known` by a canvas's position, as required_schema and
  // check_workspace do. An empty `known` passes for whatever document comes with it, so a
  // malformed document then gets a normal failure and not an exception.
  if (!parts.known.empty()) {
    const Value* projects = member(parts.document, "projects");
    if (projects == nullptr || !projects->is_array() || projects->size() != parts.known.size()) {
      throw std::logic_error("known canvases given for a document without their places");
    }
  }
}

Status check_parts(const DocumentParts& parts) {
  require_known_places(parts);
  const auto version = version_of(parts.document);
  // The content's needs are looked at only for a version that could otherwise pass.
  const bool plausible = version && *version >= 2 && *version <= 4;
  // For a version such as 5 the 0 changes nothing, as check_workspace refuses it by range, and the
  // walk over the items is saved. Version 3 with a freehand path gets required 4 and is refused as
  // too low.
  return check_workspace(parts, version, plausible ? required_schema(parts) : 0);
}

}  // namespace

Status validate_workspace(const Value& document) { return check_parts(DocumentParts{document}); }

Status validate_workspace(const DocumentParts& parts) { return check_parts(parts); }

void read_version_1_as_2(Value& document) {
  if (!document.is_object()) return;
  auto it = document.find("schemaVersion");
  // The integer test leaves a float 1.0 as it is, and versions other than 1 are untouched.
  if (it != document.end() && it->is_number_integer() && as_unsigned(*it) == 1u) *it = std::uint64_t{2};
}

std::shared_ptr<const std::string> SharedText::whole() const {
  if (!owner_) return nullptr;
  if (is_whole()) return owner_;
  // The copy no longer keeps the larger string alive, unlike the stretch it was made from.
  return std::make_shared<const std::string>(view());
}

std::string text_buffer(const std::shared_ptr<std::string>& room, std::size_t size) {
  std::string out;
  // A canvas text that is a stretch of the room holds a reference to it, so the count is then
  // above one and the room is left intact for those texts to be read from. When the buffer is
  // taken, the room's string is left empty for its owner.
  if (room != nullptr && room.use_count() == 1) out = std::exchange(*room, std::string());
  out.clear();
  // A buffer too small is let go of rather than grown: growing a string allocates at least
  // twice its capacity.
  if (out.capacity() < size) {
    out = std::string();
    out.reserve(size);
  }
  return out;
}

TextAroundCanvases compact_text_around_canvases(const Value& document, std::optional<std::uint64_t> version) {
  TextAroundCanvases around{"{", ""};
  bool first = true;
  for (auto it = document.begin(); it != document.end(); ++it) {
    // The tail stays empty until "projects" has been written, so members before it go to the head
    // and later ones to the tail. With keys activeProjectId, projects and schemaVersion, the head
    // ends in "projects":[ and the tail is ],"schemaVersion":2}.
    std::string& out = around.tail.empty() ? around.head : around.tail;
    if (!first) out.push_back(',');
    first = false;
    json::write_string(it.key(), out);
    out.push_back(':');
    if (it.key() == "projects") {
      out.push_back('[');
      around.tail.push_back(']');
    } else if (version && it.key() == "schemaVersion") {
      out.append(std::to_string(*version));
    } else {
      json::write_compact(it.value(), out);
    }
  }
  around.tail.push_back('}');
  return around;
}

namespace {

// checked_compact_text once the document has passed its checks.
std::string compact_text(const DocumentParts& parts, std::vector<std::pair<std::size_t, KnownCanvas>>* fresh) {
  // With no kept texts to reuse and nobody asking for the new ones, the whole tree is written in
  // one pass.
  if (parts.known.empty() && fresh == nullptr) {
    std::string out = text_buffer(parts.room, 0);
    json::write_compact(parts.document, out);
    return out;
  }
  // The document's own members in key order, as write_compact writes them, with each canvas
  // written alone: a known one as its kept text, a new one once into its own text.
  std::vector<std::pair<std::size_t, KnownCanvas>> read;
  std::size_t canvas_bytes = 0;
  const Value& projects = parts.document["projects"];
  for (std::size_t i = 0; i < projects.size(); ++i) {
    const KnownCanvas* known = parts.known.empty() ? nullptr : parts.known[i];
    if (known != nullptr) {
      // The extra byte is for a comma. There is one comma fewer than canvases, so the reserved
      // size is one byte more than the text needs.
      canvas_bytes += known->text.size() + 1;
      continue;
    }
    const Value& project = projects[i];
    KnownCanvas canvas{project["id"].get<std::string>(), project_required_schema(project),
                       std::make_shared<const std::string>(json::to_compact(project)), {}};
    canvas_bytes += canvas.text.size() + 1;
    read.emplace_back(i, std::move(canvas));
  }
  // Reserved at the text's size, so that a buffer given in `parts.room` serves when it is large enough.
  const TextAroundCanvases around = compact_text_around_canvases(parts.document);
  std::string out = text_buffer(parts.room, around.head.size() + canvas_bytes + around.tail.size());
  out += around.head;
  // `read` was filled in index order, so a single iterator keeps step with the loop. A position
  // that is not in it has a set `known` entry, which makes the lookup in the else branch valid.
  auto next = read.begin();
  for (std::size_t i = 0; i < projects.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (next != read.end() && next->first == i) {
      out += next->second.text.view();
      ++next;
    } else {
      out += parts.known[i]->text.view();
    }
  }
  out += around.tail;
  if (fresh != nullptr) {
    for (auto& entry : read) fresh->push_back(std::move(entry));
  }
  return out;
}

}  // namespace

Result<std::string> checked_compact_text(const DocumentParts& parts,
                                         std::vector<std::pair<std::size_t, KnownCanvas>>* fresh) {
  // A failure returns here, before anything is appended to `fresh` or the room is touched.
  KD_TRY(check_parts(parts));
  return compact_text(parts, fresh);
}

Result<SharedText> compact_text_in_room(const DocumentParts& parts,
                                        std::vector<std::pair<std::size_t, KnownCanvas>>* fresh) {
  KD_TRY(check_parts(parts));
  auto whole = [&] { return SharedText(std::make_shared<const std::string>(compact_text(parts, fresh))); };
  const Value& projects = parts.document["projects"];
  // Also taken when `known` is empty, since a document that passed the checks has at least one
  // canvas and the sizes then differ.
  if (parts.room == nullptr || parts.known.size() != projects.size()) return whole();
  // The members before the canvases and after them.
  const auto [head, tail] = compact_text_around_canvases(parts.document);
  // Each canvas's text; a canvas read now is written out once into its own text.
  std::vector<std::pair<std::size_t, KnownCanvas>> read;
  std::vector<SharedText> texts(projects.size());
  for (std::size_t i = 0; i < projects.size(); ++i) {
    if (const KnownCanvas* known = parts.known[i]; known != nullptr) {
      texts[i] = known->text;
    } else {
      const Value& project = projects[i];
      read.emplace_back(i, KnownCanvas{project["id"].get<std::string>(), project_required_schema(project),
                                       std::make_shared<const std::string>(json::to_compact(project)), {}});
      texts[i] = read.back().second.text;
    }
  }
  const auto places = write_in_room(parts.room, head, texts, tail);
  // write_in_room gives up before its first write, so the known texts in the room are still intact
  // and compact_text can copy from them. The fallback adds only the canvases read now to `fresh`.
  if (!places) return whole();
  if (fresh != nullptr) {
    auto next = read.begin();
    for (std::size_t i = 0; i < projects.size(); ++i) {
      KnownCanvas canvas;
      if (next != read.end() && next->first == i) {
        canvas = std::move(next->second);
        ++next;
      } else {
        // Copies the id, version and fingerprint. The text is replaced below because the move has
        // left the old entry's offsets pointing at other bytes; from here on the canvases in
        // `fresh` are the ones that describe the room.
        canvas = *parts.known[i];
      }
      canvas.text = SharedText(parts.room, (*places)[i], texts[i].size());
      fresh->emplace_back(i, std::move(canvas));
    }
  }
  return SharedText(parts.room, 0, parts.room->size());
}

std::optional<std::vector<std::size_t>> write_in_room(const std::shared_ptr<std::string>& room, std::string_view head,
                                                      std::span<const SharedText> texts, std::string_view tail) {
  std::vector<std::size_t> places(texts.size());
  std::size_t at = head.size();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Everything is measured before a byte is written, so giving up leaves the room as it was.
    // With a head of 10 bytes and texts of 5 and 7, the places are 10 and 16; a second text lying
    // at 20 can move down to 16, one lying at 14 cannot.
    if (texts[i].within(room) && at > texts[i].at()) return std::nullopt;
    places[i] = at;
    at += texts[i].size() + (i + 1 < texts.size() ? 1 : 0);
  }
  const std::size_t size = at + tail.size();
  std::string& buffer = *room;
  // Growing past the capacity would reallocate the string and discard the point of reusing it;
  // within it, the resize below only adds bytes after the old end and the stretches stay where
  // they are.
  if (size > buffer.capacity()) return std::nullopt;
  if (size > buffer.size()) buffer.resize(size);
  // In order each text moves down (or stays), so none is overwritten before it moved; the head
  // and each comma lie before the next text that lies in the room.
  char* out = buffer.data();
  std::memcpy(out, head.data(), head.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string_view text = texts[i].view();
    // memmove, because a text moved down by less than its own length overlaps its old place.
    std::memmove(out + places[i], text.data(), text.size());
    if (i + 1 < texts.size()) out[places[i] + text.size()] = ',';
  }
  std::memcpy(out + at, tail.data(), tail.size());
  // Shortened only after the last move: a text's old stretch may lie beyond the new end, and
  // view() reads it through the string's current size.
  buffer.resize(size);
  return places;
}

std::optional<std::uint64_t> raised_schema_version(const Value& document, std::uint64_t required) {
  std::optional<std::uint64_t> version = version_of(document);
  // Raises and never lowers: 2 with required 4 becomes 4, while 4 with required 2 stays 4. A
  // version above the supported range is also kept, for check_workspace to refuse.
  if (version && *version < required) version = required;
  return version;
}

Result<std::uint64_t> validate_raised_workspace(const Value& document) {
  return validate_raised_workspace(DocumentParts{document});
}

Result<std::uint64_t> validate_raised_workspace(const DocumentParts& parts) {
  require_known_places(parts);
  const std::uint64_t required = required_schema(parts);
  const std::optional<std::uint64_t> version = raised_schema_version(parts.document, required);
  KD_TRY(check_workspace(parts, version, required));
  // The version is set here, because check_workspace fails when there is none.
  return *version;
}

Result<Value> parse_workspace(std::string_view text) {
  // Tested before parsing, so an oversized text costs no parse.
  if (text.size() > kMaxWorkspaceBytes) return fail("画布数据超出允许大小");
  auto parsed = json::parse(text);
  if (!parsed) return fail("画布数据无法解析：" + parsed.error());
  Value document = std::move(*parsed);
  // Must come before validation, which refuses versions below 2. Only the number changes: a
  // version 1 document with an audio item becomes 2 and is then refused, since its content needs
  // 3.
  read_version_1_as_2(document);
  KD_TRY(validate_workspace(document));
  return document;
}

}  // namespace kd::storage
