// Pages that make the browser connect somewhere and show their body only once the attempts are
// over (or the test says so), so that a capture of them, which waits for the body, follows the
// attempts: WebSockets of a page and of its worker, WebSockets held open, and UDP of WebRTC and
// WebTransport.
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

// Serves at "/held" a page that opens `n` WebSockets to `ws` and holds them; it shows its body once
// "/gate" answers 200 (the test serves it when it wants the capture to go on).
inline void ServeHeldSocketsPage(support::pages::PageServer& server, int n, const std::string& ws) {
  server.SetHtml("/held", R"(<html><body style="display:none"><p>held</p><script>
const held = [];
for (let i = 0; i < )" + std::to_string(n) +
                              R"(; i++) held.push(new WebSocket(')" + ws + R"('));
(function poll() {
  fetch('/gate', {cache: 'no-store'}).then(
      (r) => { if (r.ok) document.body.style.display = 'block'; else setTimeout(poll, 100); },
      () => setTimeout(poll, 100));
})();
</script></body></html>)");
}

// Serves at "/udp" a page that makes the browser send UDP to `sink` ("host:port") twice: WebRTC
// gathering candidates with it as STUN server, and a WebTransport session (QUIC) to it. It shows
// its body once gathering is over and the session has failed.
inline void ServeUdpPage(support::pages::PageServer& server, const std::string& sink) {
  server.SetHtml("/udp", R"(<html><body style="display:none"><p>udp</p><script>
let left = 2;
const over = () => { if (--left === 0) document.body.style.display = 'block'; };
const pc = new RTCPeerConnection({iceServers: [{urls: 'stun:)" +
                             sink + R"('}]});
pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') over(); };
pc.createDataChannel('d');
pc.createOffer().then((o) => pc.setLocalDescription(o));
try {
  new WebTransport('https://)" +
                             sink + R"(/').ready.then(over, over);
} catch (e) {
  over();
}
</script></body></html>)");
}

}  // namespace glimpsor::target::peers
