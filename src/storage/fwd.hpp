#pragma once
// Forward declarations for code that holds a repository without using it.
#include <memory>

#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"

namespace kd::storage {

class Repository;

// A repository, or the text of the error that prevented opening it, behind the repository mutex.
using RepositorySlot = PoisonableMutex<Result<std::shared_ptr<Repository>>>;

}  // namespace kd::storage
