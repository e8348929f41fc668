#include "lib/core/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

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

std::optional<Sha256Digest> HmacSha256(std::string_view key, std::string_view text) {
  Sha256Digest code{};
  unsigned int len = 0;
  // HMAC takes a null key pointer as "no key": an empty key is passed as a pointer to nothing.
  static const unsigned char kNoKey = 0;
  const void* k = key.empty() ? &kNoKey : static_cast<const void*>(key.data());
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), code.data(),
           &len) == nullptr ||
      len != code.size()) {
    return std::nullopt;
  }
  return code;
}

}  // namespace core
