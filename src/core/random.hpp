#pragma once
// Randomness and identifiers. UUIDs and secrets come from RAND_bytes; tests can fix the UUID source.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/encoding.hpp"

namespace kd {

// n cryptographically random bytes (aborts only if the system generator is unusable).
Bytes random_bytes(std::size_t n);
void random_fill(void* data, std::size_t n);

// A random version-4 UUID, lower-case hyphenated (36 characters).
std::string new_uuid();
// Tests replace the UUID source; pass an empty function to restore the random one.
void set_uuid_source_for_tests(std::function<std::string()> source);

// The text itself when it is a canonical UUID: 36 characters, lower-case hexadecimal in groups of
// 8-4-4-4-12, not the nil UUID. Upper case, braces, "urn:uuid:" and the 32-digit form are refused.
std::optional<std::string> canonical_uuid(std::string_view text);
bool canonical_id(std::string_view text);

}  // namespace kd
