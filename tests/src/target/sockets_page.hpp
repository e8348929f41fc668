// Pages that make the browser connect somewhere and show their body only once the attempts are
// over, so that a capture of them, which waits for the body, follows the attempts: WebSockets of a
// page and of its worker, and WebRTC's UDP.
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

// Serves at "/rtc" a page that gathers WebRTC candidates with the STUN server `stun`
// ("host:port"), which makes the browser send UDP to it, and shows its body once gathering is over.
inline void ServeRtcPage(support::pages::PageServer& server, const std::string& stun) {
  server.SetHtml("/rtc", R"(<html><body style="display:none"><p>rtc</p><script>
const pc = new RTCPeerConnection({iceServers: [{urls: 'stun:)" +
                             stun + R"('}]});
pc.onicegatheringstatechange = () => {
  if (pc.iceGatheringState === 'complete') document.body.style.display = 'block';
};
pc.createDataChannel('d');
pc.createOffer().then((o) => pc.setLocalDescription(o));
</script></body></html>)");
}

}  // namespace glimpsor::target::peers
