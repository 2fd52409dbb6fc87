/*
 * Supplies the function that opens the repository for a data directory, passing on the error when
 * opening fails.
 */
#include "app/startup/openers_library.hpp"

#include "storage/repository.hpp"

namespace kd::app {

RepositoryOpener library_repository_opener() {
  return [](const std::filesystem::path& data_dir) -> Result<std::shared_ptr<storage::Repository>> {
    return std::make_shared<storage::Repository>(KD_TRY(storage::Repository::open(data_dir)));
  };
}

}  // namespace kd::app
