// SHA-256 digests and HMAC-SHA-256 codes, one shot over a text held in memory.
//
// Sha256 and HmacSha256 are safe to call from any thread at once. It fails (nullopt) only when the
// crypto library cannot allocate its working state; a caller must treat that as "no digest", never
// as a digest of zeros.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace core {

using Sha256Digest = std::array<unsigned char, 32>;

std::optional<Sha256Digest> Sha256(std::string_view text);

// The HMAC-SHA-256 of `text` under `key` (any length).
std::optional<Sha256Digest> HmacSha256(std::string_view key, std::string_view text);

}  // namespace core
