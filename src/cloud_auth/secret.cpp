#include "cloud_auth/secret.hpp"

namespace kd::cloud_auth {

std::optional<RefreshSecret> RefreshSecret::make(SecureBuffer bytes) {
  bool accepted = !bytes.empty() && bytes.size() <= kMaxBytes;
  for (char c : bytes.view()) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) accepted = false;
  }
  if (!accepted) {
    bytes.clear();  // wipes the whole buffer before it is freed
    return std::nullopt;
  }
  return RefreshSecret(std::move(bytes));
}

}  // namespace kd::cloud_auth
