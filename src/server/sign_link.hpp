// Making signed links (signing.hpp) for a capture request: what POST /sign answers and what
// `glimpsor sign` prints.
//
// The request is given as name/value pairs, "url" and the options of the image query (from a
// query, from a command line, or from the members of a JSON body written as text): only the
// options the query takes can be carried by a link, so any other name is refused, and so is a name
// given twice. The request must be one the image endpoint takes (ParseCaptureRequest with the
// settings), so that a link is never made for a request that would be refused.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "src/config/config.hpp"
#include "src/errors/result.hpp"
#include "src/server/signing.hpp"

namespace glimpsor::server {

// How long a link made without an expiry lasts, in seconds.
inline constexpr std::int64_t kDefaultLinkLife = 3600;

struct MadeLink {
  std::string link;      // path and query
  std::int64_t expires;  // Unix seconds
};

// The link of `params`, signed with the key `key_id` (nullopt: the setting's first key), to
// expire `life` seconds after `now` (Unix seconds). Fails with InvalidParameter, naming `where`:
// "invalid <name>: ..." for a name no link carries or given twice, the image endpoint's refusal of
// the request, "invalid key: no signing key has this id", "invalid expires_in: ..." for a life
// not from 1 second to GLIMPSOR_SIGNING_MAX_AGE.
errors::Result<MadeLink> MakeSignedLink(
    const SigningKeys& keys, const config::Settings& settings, const LinkParameters& params,
    const std::optional<std::string>& key_id, std::int64_t life, std::int64_t now,
    std::source_location where = std::source_location::current());

}  // namespace glimpsor::server
