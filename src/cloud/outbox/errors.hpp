#pragma once
// The failures of the account outbox. Each kind reaches the interface as exactly its message.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kd::outbox {

enum class OutboxError : std::uint8_t {
  invalid_identifier,       // "Invalid native outbox identifier"
  invalid_revision,         // "Invalid cloud revision"
  invalid_description,      // "Invalid recoverable cloud description"
  beta_limit,               // "Cloud description exceeds the beta limit"
  account_mismatch,         // "Outbox account or environment does not match"
  stopped,                  // "This account outbox is stopped"
  not_linked,               // "Cloud canvas is not linked"
  linked_elsewhere,         // "Cloud canvas is linked to a different local canvas"
  mutation_mismatch,        // "The response does not match the pending mutation"
  conflicting_results,      // "One mutation has conflicting server results"
  conflict_needs_resolution,// "This conflict requires explicit resolution"
  other_recovery,           // "A different recovery action is required"
  stored_data,              // "Stored outbox data failed validation; keep the database for recovery"
  version_limit,            // "Outbox local version limit reached"
  storage,                  // "Native cloud outbox storage operation failed"
};

std::string_view message(OutboxError kind);

template <class T>
using Outcome = std::expected<T, OutboxError>;
using Done = std::expected<void, OutboxError>;

inline std::unexpected<OutboxError> refuse(OutboxError kind) { return std::unexpected<OutboxError>(kind); }
// The kind as the failure of a result whose error is a text: its message.
inline std::unexpected<std::string> fail_with(OutboxError kind) {
  return std::unexpected<std::string>(std::string(message(kind)));
}

// The largest local version (2^53 - 1).
inline constexpr std::uint64_t kMaxLocalVersion = 9'007'199'254'740'991ULL;

}  // namespace kd::outbox
