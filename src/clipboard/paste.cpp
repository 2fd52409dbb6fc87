// Files pasted from another application, imported one by one.
#include "assets/media_import.hpp"
#include "clipboard/clipboard.hpp"

namespace kd::clipboard {

Result<PastedImport> import_pasted_files(const assets::AssetLibrary& library, const std::vector<std::string>& paths) {
  if (paths.empty() || paths.size() > kMaxPastedFiles) return fail(std::string(assets::kImportCountText));
  PastedImport out;
  std::optional<std::string> first_failure;
  for (const auto& path : paths) {
    // A failed import removes whatever it created for that file.
    auto imported = library.import_files({path});
    if (!imported) {
      if (!first_failure) first_failure = imported.error();
      ++out.skipped;
      continue;
    }
    for (auto& record : *imported) out.assets.push_back(std::move(record));
  }
  if (out.assets.empty()) return fail(first_failure.value_or(std::string(assets::kImportCountText)));
  return out;
}

}  // namespace kd::clipboard
