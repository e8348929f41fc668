// Pages that fight back, for tests of the driver and the pool: pages that open dialogs, open
// dozens of windows, never yield their JavaScript thread, are 200,000 px wide, never finish
// loading, reload themselves for ever or start downloads. ServeHostile puts all of them on a
// page server, each at the path named below; a path with "graph" in it is one of the web
// application's pages (the pool waits for its flag and captures its ".page-content").
#pragma once

#include <string>

#include "tests/support/pages/page_server.hpp"

namespace glimpsor::support::pages::hostile {

// alert, confirm and prompt while loading, an alert once loaded, and a beforeunload handler. Its
// content shows the answers: 100 px wide when confirm answered false (200 when true), 50 px tall
// when prompt answered null (60 otherwise); its flag is set after the last alert.
inline constexpr const char* kDialogs = "/hostile/dialogs/graph";
// A beforeunload handler that asks to stay: a prompt when the page is left after a user gesture.
inline constexpr const char* kBeforeUnload = "/hostile/beforeunload";
// Opens kWindowCount windows in a loop while loading (content 120x80), or from a timer once loaded
// and then one more every second until it is left (content 130x80). Each window opens an alert,
// asks for kWindowAlive, tells its opener it is up once answered, and asks again every 500 ms
// while it is open; the flag is set once the page has opened its kWindowCount windows and one of
// them is up.
inline constexpr const char* kWindows = "/hostile/windows/graph";
inline constexpr const char* kWindowsLater = "/hostile/windows-later/graph";
inline constexpr const char* kWindow = "/hostile/window";
inline constexpr const char* kWindowAlive = "/hostile/window-alive";
inline constexpr int kWindowCount = 50;
// Once loaded, runs a loop that never ends; asks for kSpinning just before. Its flag stays false.
inline constexpr const char* kEndless = "/hostile/endless/graph";
inline constexpr const char* kSpinning = "/hostile/spinning";
// Captured at once (content 70x40), but never yields once it is left: a loop runs on pagehide.
inline constexpr const char* kEndlessWhenLeft = "/hostile/endless-when-left/graph";
// A body 200,000 px wide and 300 px tall.
inline constexpr const char* kWide = "/hostile/wide";
inline constexpr int kWideHeight = 300;
// An image that never finishes loading (so the page's load event never fires).
inline constexpr const char* kStalled = "/hostile/stalled";
// Reloads itself 20 ms after every load.
inline constexpr const char* kReloading = "/hostile/reloading";
// Once loaded, clicks a link to kFile, then moves itself to kFile; its flag is set a second later
// (content 90x60).
inline constexpr const char* kDownloading = "/hostile/downloading/graph";
// An attachment (Content-Disposition) named kFileName.
inline constexpr const char* kFile = "/hostile/file";
inline constexpr const char* kFileName = "glimpsor-hostile-download.bin";

inline void ServeHostile(PageServer& server) {
  const std::string content =
      "<html><body style='margin:0'><div class='page-content' "
      "style='width:10px;height:10px;background:#a36'>content</div><script>"
      "window.Quorvant = {graphs: {rendered: false}};";
  const std::string end = "</script></body></html>";
  // Sets the content's size and the flag.
  const std::string done =
      "function done(w, h) { const e = document.querySelector('.page-content');"
      "e.style.width = w + 'px'; e.style.height = h + 'px'; Quorvant.graphs.rendered = true; }";

  server.SetHtml(kDialogs, content + done +
                               "addEventListener('beforeunload', (e) => { e.preventDefault();"
                               "e.returnValue = ''; });"
                               "alert('loading');"
                               "const ok = confirm('proceed?');"
                               "const name = prompt('name?', 'default');"
                               "addEventListener('load', () => setTimeout(() => { alert('loaded');"
                               "done(ok ? 200 : 100, name === null ? 50 : 60); }, 0));" +
                               end);
  server.SetHtml(kBeforeUnload,
                 "<html><body><p>stay</p><script>addEventListener('beforeunload', (e) => {"
                 "e.preventDefault(); e.returnValue = ''; });</script></body></html>");

  const std::string n = std::to_string(kWindowCount);
  const std::string up = done +
                         "let opened = false, up = false; const ready = (w) => { if (opened && up)"
                         " done(w, 80); };";
  const std::string open = "for (let i = 0; i < " + n + "; i++) window.open('" +
                           std::string(kWindow) + "?' + i); opened = true;";
  server.SetHtml(kWindows, content + up +
                               "addEventListener('message', () => { up = true; ready(120); });" +
                               open + "ready(120);" + end);
  server.SetHtml(kWindowsLater, content + up +
                                    "addEventListener('message', () => { up = true; ready(130); "
                                    "});"
                                    "addEventListener('load', () => setTimeout(() => {" +
                                    open + "ready(130); setInterval(() => window.open('" +
                                    std::string(kWindow) + "?more'), 1000); }, 0));" + end);
  server.SetHtml(kWindow,
                 "<html><body><p>window</p><script>alert('window');"
                 "const alive = () => fetch('" +
                     std::string(kWindowAlive) +
                     "', {cache: 'no-store'}).catch(() => {});"
                     "alive().then(() => opener.postMessage('up', '*'));"
                     "setInterval(alive, 500);"
                     "</script></body></html>");
  server.SetHtml(kWindowAlive, "alive");

  server.SetHtml(kEndless, content +
                               "addEventListener('load', () => setTimeout(() => {"
                               "fetch('" +
                               std::string(kSpinning) +
                               "', {cache: 'no-store'}).catch(() => {});"
                               "for (;;) {} }, 0));" +
                               end);
  server.SetHtml(kSpinning, "spinning");
  server.SetHtml(
      kEndlessWhenLeft,
      content + done + "addEventListener('pagehide', () => { for (;;) {} }); done(70, 40);" + end);

  server.SetHtml(
      kWide, "<html><body style='margin:0;width:200000px;height:" + std::to_string(kWideHeight) +
                 "px;background:linear-gradient(90deg,#f00,#00f)'></body></html>");

  Page stalled;
  stalled.mode = Page::Mode::Hang;
  server.Set(std::string(kStalled) + ".png", stalled);
  server.SetHtml(kStalled, "<html><body><p>loading for ever</p><img src='" + std::string(kStalled) +
                               ".png'></body></html>");

  server.SetHtml(kReloading,
                 "<html><body><p>again</p><script>addEventListener('load', () => "
                 "setTimeout(() => location.reload(), 20));</script></body></html>");

  server.SetHtml(kDownloading, content + done +
                                   "addEventListener('load', () => {"
                                   "const a = document.createElement('a'); a.href = '" +
                                   std::string(kFile) +
                                   "'; document.body.appendChild(a); a.click();"
                                   "setTimeout(() => { location.href = '" +
                                   std::string(kFile) +
                                   "'; }, 200);"
                                   "setTimeout(() => done(90, 60), 1000); });" +
                                   end);
  Page file;
  file.content_type = "application/octet-stream";
  file.body = std::string(64 * 1024, 'x');
  file.headers = {
      {"Content-Disposition", std::string("attachment; filename=\"") + kFileName + "\""}};
  server.Set(kFile, file);
}

}  // namespace glimpsor::support::pages::hostile
