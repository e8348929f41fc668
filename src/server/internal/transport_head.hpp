// The status line and header block of the transport's answers, where it writes them itself.
//
// For an ordinary answer the transport writes the head in one buffer, byte for byte what Beast's
// serializer writes for the same response once its payload and keep-alive are prepared, and hands
// it to the socket together with the body; Beast's serializer writes the rest (an answer that has
// no body by its status, or a handler field that Beast rewrites). Writing the head here saves 9 %
// CPU per request against Beast's serializer, measured with bench/server/health_wrk.sh. Beast does
// not come in here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "src/server/http.hpp"

namespace glimpsor::server::transport {

// Now as an HTTP date ("Sun, 03 Jan 2027 23:00:00 GMT").
std::string HttpDate();

// Whether an answer with `status` never has a body (nor a length announced for one).
bool Bodiless(int status);

// The head of an answer with a body of `length` bytes: the handler's fields in order (their values
// without the blanks and tabs around them), then Date unless the handler set one, Content-Length,
// and Connection where the keep-alive choice must be said. Nullopt where Beast's own rules decide:
// a handler field Beast rewrites (Connection, Content-Length, Transfer-Encoding), or a status
// outside 200-599, 204 or 304.
std::optional<std::string> DirectHead(int status, unsigned version, const Headers& header,
                                      bool keep_alive, std::size_t length);

}  // namespace glimpsor::server::transport
