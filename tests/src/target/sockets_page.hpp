// A page that opens a WebSocket from itself and one from a dedicated worker, and shows its body
// only once both sockets have closed (refused, failed or answered), so that a capture of it, which
// waits for the body, follows both attempts.
#pragma once

#include <string>

#include "tests/support/pages/page_server.hpp"

namespace glimpsor::target::peers {

// Serves the page at "/sockets" and its worker at "/worker.js"; both open `ws`.
inline void ServeSocketsPage(support::pages::PageServer& server, const std::string& ws) {
  server.SetHtml("/sockets", R"(<html><body style="display:none"><p>sockets</p><script>
let left = 2;
const closed = () => { if (--left === 0) document.body.style.display = 'block'; };
new WebSocket(')" + ws + R"(').onclose = closed;
new Worker('/worker.js').onmessage = closed;
</script></body></html>)");
  support::pages::Page worker;
  worker.content_type = "text/javascript";
  worker.body = "new WebSocket('" + ws + "').onclose = () => postMessage('closed');";
  server.Set("/worker.js", worker);
}

}  // namespace glimpsor::target::peers
