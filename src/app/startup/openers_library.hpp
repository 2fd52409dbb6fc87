#pragma once
// How the setup hook opens the local library: the Repository of the application data directory.
#include <filesystem>
#include <functional>
#include <memory>

#include "core/result.hpp"
#include "storage/fwd.hpp"

namespace kd::app {

using RepositoryOpener =
    std::function<Result<std::shared_ptr<storage::Repository>>(const std::filesystem::path& data_dir)>;

// Repository::open on the data directory (creates "assets", opens and checks the database).
RepositoryOpener library_repository_opener();

}  // namespace kd::app
