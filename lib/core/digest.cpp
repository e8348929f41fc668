#include "lib/core/digest.hpp"

#include <openssl/evp.h>

namespace core {

std::optional<Sha256Digest> Sha256(std::string_view text) {
  Sha256Digest digest{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace core
