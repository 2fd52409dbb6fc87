/*
 * Maps each outbox error kind to its fixed English text, which `fail_with` in the header uses to
 * build text errors.
 */
#include "cloud/outbox/errors.hpp"

namespace kd::outbox {

// The returned view points at a string literal, so it stays valid for the whole run.
std::string_view message(OutboxError kind) {
  switch (kind) {
    case OutboxError::invalid_identifier: return "Invalid native outbox identifier";
    case OutboxError::invalid_revision: return "Invalid cloud revision";
    case OutboxError::invalid_description: return "Invalid recoverable cloud description";
    case OutboxError::beta_limit: return "Cloud description exceeds the beta limit";
    case OutboxError::account_mismatch: return "Outbox account or environment does not match";
    case OutboxError::stopped: return "This account outbox is stopped";
    case OutboxError::not_linked: return "Cloud canvas is not linked";
    case OutboxError::linked_elsewhere: return "Cloud canvas is linked to a different local canvas";
    case OutboxError::mutation_mismatch: return "The response does not match the pending mutation";
    case OutboxError::conflicting_results: return "One mutation has conflicting server results";
    case OutboxError::conflict_needs_resolution: return "This conflict requires explicit resolution";
    case OutboxError::other_recovery: return "A different recovery action is required";
    case OutboxError::stored_data: return "Stored outbox data failed validation; keep the database for recovery";
    case OutboxError::version_limit: return "Outbox local version limit reached";
    case OutboxError::storage: return "Native cloud outbox storage operation failed";
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast; it reads
  // as a storage failure. Without a default label, compilers can warn when a new kind lacks its
  // text.
  return "Native cloud outbox storage operation failed";
}

}  // namespace kd::outbox
