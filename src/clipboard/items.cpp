// The checks of a copied selection and the files of a files copy.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "clipboard/clipboard.hpp"
#include "core/encoding.hpp"
#include "storage/validator.hpp"

namespace kd::clipboard {

namespace {

// Gives null both for a value that is not an object and for an absent key, so callers need a
// single check.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_medium(const json::Value* type) {
  if (type == nullptr || !type->is_string()) return false;
  const auto& t = type->get_ref<const json::String&>();
  return t == "image" || t == "video" || t == "audio";
}

}  // namespace

Status validate_items(const json::Value& items) {
  // Tested before the items are copied into the canvas below, so an oversized selection costs no
  // copy.
  if (!items.is_array() || items.empty() || items.size() > kMaxItems) {
    return fail(std::string(text::invalid_selection));
  }
  // The selection checked as the items of a canvas that is never stored or shown.
  json::Value canvas = json::Value::object();
  canvas["id"] = "clipboard";
  canvas["name"] = "Clipboard";
  canvas["createdAt"] = "";
  canvas["updatedAt"] = "";
  canvas["viewport"] = {{"x", 0}, {"y", 0}, {"zoom", 1}};
  canvas["items"] = items;
  return storage::validate_project(canvas);
}

Result<std::vector<fs::path>> asset_paths(const json::Value& items, const fs::path& folder) {
  std::vector<fs::path> paths;
  // A value that is not an array gives an empty list, not a failure; rejecting that shape is the
  // work of validate_items().
  if (!items.is_array()) return paths;
  paths.reserve(items.size());
  for (const auto& item : items) {
    if (!is_medium(member(item, "type"))) return fail(std::string(text::only_media));
    const json::Value* id = member(item, "assetId");
    if (id == nullptr || !id->is_string()) return fail(std::string(text::missing_asset));
    const auto& asset = id->get_ref<const json::String&>();
    // Must precede the join with the folder, which an absolute path would replace.
    if (!storage::safe_asset_id(asset)) return fail(std::string(text::invalid_asset));
    fs::path path = folder / asset;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes; file_url_paths() later
    // resolves it to its target.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(text::media_missing));
    paths.push_back(std::move(path));
  }
  return paths;
}

std::vector<std::string> file_url_paths(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    // The result can be shorter than the input, so positions need not match: three paths of which
    // one has been deleted give two.
    if (!resolved) continue;
    std::string text(resolved.get());
    if (!is_valid_utf8(text)) continue;
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace kd::clipboard
