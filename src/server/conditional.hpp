// The request headers that decide whether a GET may be answered from a stored image: entity tags
// in If-None-Match, and the no-cache directive of Cache-Control. Pure functions of the header
// table, following the HTTP rules for a GET.
#pragma once

#include <string_view>

#include "src/server/http.hpp"

namespace glimpsor::server {

// Whether the request's If-None-Match names `etag` (a quoted entity tag), so that a GET is answered
// 304 Not Modified: "*", or a listed tag whose opaque text equals the tag's under the weak
// comparison (a "W/" prefix on either side is ignored). Every If-None-Match field counts; a list
// is read up to its first malformed member.
bool NoneMatchNames(const Headers& h, std::string_view etag);

// Whether the request's Cache-Control carries the no-cache directive (any letter case), so that no
// stored image may answer it.
bool NoCache(const Headers& h);

}  // namespace glimpsor::server
