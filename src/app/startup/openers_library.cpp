#include "app/startup/openers_library.hpp"

#include "storage/repository.hpp"

namespace kd::app {

RepositoryOpener library_repository_opener() {
  return [](const std::filesystem::path& data_dir) -> Result<std::shared_ptr<storage::Repository>> {
    auto opened = storage::Repository::open(data_dir);
    if (!opened) return fail(opened.error());
    return std::make_shared<storage::Repository>(std::move(*opened));
  };
}

}  // namespace kd::app
