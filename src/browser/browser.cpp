#include "src/browser/browser.hpp"

#include <boost/beast/core/detail/base64.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "lib/core/text.hpp"
#include "src/browser/internal/devtools.hpp"
#include "src/browser/internal/process.hpp"
#include "src/browser/internal/protocol.hpp"

namespace glimpsor::browser {

using json = nlohmann::json;

// A JavaScript string literal holding `s` (JSON strings are valid JavaScript literals).
std::string JsString(const std::string& s) {
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The exception's message: the first line of its description (the rest is the stack).
std::string ExceptionText(const json& details) {
  if (auto e = details.find("exception"); e != details.end() && e->is_object()) {
    if (auto d = e->find("description"); d != e->end() && d->is_string()) {
      const std::string& text = d->get_ref<const std::string&>();
      return text.substr(0, text.find('\n'));
    }
    if (auto v = e->find("value"); v != e->end()) return v->dump();
  }
  return details.value("text", std::string("exception"));
}

// The first failure among the answers of a batch, or success.
Status FirstFailure(const std::vector<Result<json>>& answers) {
  for (const auto& a : answers) {
    if (!a) return a.Failure();
  }
  return Status();
}

bool AppendBase64(std::string& out, const std::string& b64) {
  namespace base64 = boost::beast::detail::base64;
  const std::size_t start = out.size();
  out.resize(start + base64::decoded_size(b64.size()));
  auto [written, read] = base64::decode(out.data() + start, b64.data(), b64.size());
  out.resize(start + written);
  // Decoding stops at the first character outside the alphabet; only padding may follow.
  const std::size_t payload = b64.find_last_not_of('=') + 1;
  return read == payload && b64.size() - payload <= 2;
}

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr auto kReapLimit = std::chrono::milliseconds(10000);
constexpr auto kCleanupLimit = std::chrono::seconds(5);

// The boolean an evaluation answered; a thrown exception, undefined or another type fails.
Result<bool> BoolResult(const json& r) {
  if (auto d = r.find("exceptionDetails"); d != r.end()) {
    return Fail("exception: " + ExceptionText(*d));
  }
  const json& res = r.value("result", json::object());
  std::string type = res.value("type", std::string());
  if (type == "undefined") return Fail("encountered an undefined value");
  auto v = res.find("value");
  if (type != "boolean" || v == res.end() || !v->is_boolean()) {
    return Fail("expected a boolean result, got " + (type.empty() ? "nothing" : type));
  }
  return v->get<bool>();
}

// Removes the profile directory; a second attempt covers files written while the first ran.
void RemoveTree(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) std::filesystem::remove_all(dir, ec);
}

// A page may start downloads (a link to an attachment); the browser would write them into the
// home directory. Every browser context refuses them: this command, sent before anything else in
// the context.
Connection::Command DenyDownloads(const std::string& context_id) {
  json params = {{"behavior", "deny"}};
  if (!context_id.empty()) params["browserContextId"] = context_id;
  return {"Browser.setDownloadBehavior", std::move(params)};
}

// A number as JSON: an integral value as an integer, so that scale 1 goes out as it always did.
json Number(double v) {
  return v == std::trunc(v) ? json(static_cast<std::int64_t>(v)) : json(v);
}

// The command that emulates `m`; the default values clear what an earlier one emulated.
Connection::Command EmulatedMedia(const MediaEmulation& m) {
  json features = json::array();
  if (m.color_scheme != ColorScheme::Default) {
    features.push_back({{"name", "prefers-color-scheme"},
                        {"value", m.color_scheme == ColorScheme::Dark ? "dark" : "light"}});
  }
  const char* media = m.media == Media::Print ? "print" : m.media == Media::Screen ? "screen" : "";
  return {"Emulation.setEmulatedMedia", {{"media", media}, {"features", std::move(features)}}};
}

// A string member of a DevTools object, or "" when it is absent or not a string.
std::string Text(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Every page target of a browser (the tabs this driver opens and the windows their pages open) is
// attached a second time, automatically, by the browser itself, and paused before it runs anything
// until that session is set up: so no window can show a dialog before someone is there to answer
// it. A JavaScript dialog blocks its renderer's main thread, and with it every page that shares the
// process (a window shares its opener's), until it is answered: each one is dismissed at once.
// alert, confirm and prompt are dismissed (confirm answers false, prompt null); a beforeunload
// prompt is accepted, so that leaving the page (a navigation, the clearing of a reused page) goes
// on.
//
// All of it runs on the connection's reader, in taps (devtools.hpp), without a thread of its own:
// the target's attachment is heard there, its dialogs are tapped and its set-up is sent there, and
// each dialog is answered there as it opens, none of it waiting for an answer (a set-up is
// answered only once the target's renderer is free, which a dialog may be holding). A target is
// watched until it detaches. Windows opened while kMaxWatched targets are watched are closed at
// once. A session the driver attaches itself is announced the same way and watched too: a dialog
// may then be answered twice, and the second answer fails, harmlessly.
class PageWatcher {
 public:
  // Listening before automatic attaching is switched on (AutoAttach), so that no attached target
  // is missed.
  explicit PageWatcher(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {
    targets_ = conn_->Listen("", {"Target.attachedToTarget", "Target.detachedFromTarget"},
                             [this](const std::string& method, const json& params) {
                               if (method == "Target.attachedToTarget") {
                                 Attached(params);
                               } else {
                                 Detached(params);
                               }
                             });
  }
  ~PageWatcher() { Stop(); }
  PageWatcher(const PageWatcher&) = delete;
  PageWatcher& operator=(const PageWatcher&) = delete;

  // The command that switches the browser's automatic attaching on.
  static Connection::Command AutoAttach() {
    return {"Target.setAutoAttach",
            {{"autoAttach", true},
             {"waitForDebuggerOnStart", true},
             {"flatten", true},
             {"filter", json::array({{{"type", "page"}, {"exclude", false}}})}}};
  }

  // Stops watching: no callback of the watcher runs once this returns. Idempotent; not on the
  // reader.
  void Stop() {
    targets_.reset();
    std::map<std::string, std::unique_ptr<Tap>> watched;
    {
      std::lock_guard lock(mu_);
      watched.swap(watched_);
    }
  }

 private:
  static constexpr std::size_t kMaxWatched = 64;

  // On the reader: a target was attached.
  void Attached(const json& params) {
    const std::string session = Text(params, "sessionId");
    if (session.empty()) return;
    const json& info = params.value("targetInfo", json::object());
    const bool opened = info.is_object() && !Text(info, "openerId").empty();
    std::lock_guard lock(mu_);
    if (watched_.size() >= kMaxWatched && opened && !watched_.contains(session)) {
      // Best effort: a popup that cannot be closed is not watched either way.
      conn_->Send("", {{"Target.closeTarget", {{"targetId", Text(info, "targetId")}}}});
      return;
    }
    Connection* conn = conn_.get();
    watched_[session] =
        conn_->Listen(session, {"Page.javascriptDialogOpening"},
                      [conn, session](const std::string&, const json& d) {
                        const bool leave = Text(d, "type") == "beforeunload";
                        // A dialog that cannot be answered belongs to a target that is going away.
                        conn->Send(session, {{"Page.handleJavaScriptDialog", {{"accept", leave}}}});
                      });
    std::vector<Connection::Command> setup;
    setup.push_back({"Page.enable"});
    const auto waiting = params.find("waitingForDebugger");
    if (waiting != params.end() && waiting->is_boolean() && waiting->get<bool>()) {
      setup.push_back({"Runtime.runIfWaitingForDebugger"});
    }
    conn_->Send(session, std::move(setup));
  }

  // On the reader: a target is gone; its tap ends here.
  void Detached(const json& params) {
    std::unique_ptr<Tap> gone;
    std::lock_guard lock(mu_);
    if (auto it = watched_.find(Text(params, "sessionId")); it != watched_.end()) {
      gone = std::move(it->second);
      watched_.erase(it);
    }
  }

  const std::shared_ptr<Connection> conn_;
  std::unique_ptr<Tap> targets_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Tap>> watched_;  // by session
};

}  // namespace

const std::vector<std::string>& DefaultSwitches() {
  static const std::vector<std::string> kSwitches = {
      "--no-first-run",
      "--no-default-browser-check",
      "--headless",
      "--hide-scrollbars",
      "--mute-audio",
      "--disable-background-networking",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-breakpad",
      "--disable-client-side-phishing-detection",
      "--disable-default-apps",
      "--disable-dev-shm-usage",
      "--disable-extensions",
      "--disable-hang-monitor",
      "--disable-ipc-flooding-protection",
      "--disable-popup-blocking",
      "--disable-prompt-on-repost",
      "--disable-renderer-backgrounding",
      "--disable-sync",
      "--metrics-recording-only",
      "--safebrowsing-disable-auto-update",
      "--enable-automation",
      "--use-mock-keychain",
      "--enable-features=NetworkService,NetworkServiceInProcess",
      "--disable-features=site-per-process,TranslateUI,BlinkGenPropertyTrees",
      "--force-color-profile=srgb",
      "--password-store=basic",
  };
  return kSwitches;
}

std::vector<std::string> LaunchArguments(const std::string& profile_dir, bool superuser,
                                         const std::vector<std::string>& extra) {
  static const std::string kDisable = "--disable-features=";
  std::vector<std::string> args = DefaultSwitches();
  for (const auto& e : extra) {
    if (e.starts_with(kDisable)) {
      auto it = std::find_if(args.begin(), args.end(),
                             [](const std::string& a) { return a.starts_with(kDisable); });
      if (it != args.end()) {
        it->append(",").append(e.substr(kDisable.size()));
        continue;
      }
    }
    args.push_back(e);
  }
  args.push_back("--user-data-dir=" + profile_dir);
  if (superuser) args.emplace_back("--no-sandbox");
  args.emplace_back("--remote-debugging-port=0");
  args.emplace_back("about:blank");
  return args;
}

std::string OriginOf(const std::string& url) {
  std::size_t sep = url.find("://");
  if (sep == std::string::npos) return "";
  std::size_t end = url.find_first_of("/?#", sep + 3);
  std::string authority = url.substr(sep + 3, end == std::string::npos ? end : end - sep - 3);
  if (std::size_t at = authority.rfind('@'); at != std::string::npos) {
    authority.erase(0, at + 1);
  }
  return core::Lower(url.substr(0, sep)) + "://" + authority;
}

std::string FindExecutable(const std::string& search_path) {
  static const char* const kNames[] = {
      "headless_shell",
      "headless-shell",
      "chromium",
      "chromium-browser",
      "google-chrome",
      "google-chrome-stable",
      "google-chrome-beta",
      "google-chrome-unstable",
      "/usr/bin/google-chrome",
      "chrome",
  };
  for (const char* name : kNames) {
    std::string p = LookPath(name, search_path);
    if (!p.empty()) return p;
  }
  return "google-chrome";
}

// ---------------------------------------------------------------------------------------------
// Page

Page::Page(std::shared_ptr<Connection> conn, std::string target_id, std::string session_id,
           std::string browser_context_id)
    : conn_(std::move(conn)),
      target_id_(std::move(target_id)),
      session_id_(std::move(session_id)),
      browser_context_id_(std::move(browser_context_id)) {}

Page::~Page() = default;

Status Page::SetViewport(const core::Context& ctx, const Viewport& viewport,
                         const MediaEmulation& media) {
  std::vector<Connection::Command> batch;
  batch.push_back({"Emulation.setDeviceMetricsOverride",
                   {{"width", viewport.width},
                    {"height", viewport.height},
                    {"deviceScaleFactor", Number(viewport.scale)},
                    {"mobile", viewport.mobile}}});
  json touch = {{"enabled", viewport.touch}};
  if (viewport.touch) touch["maxTouchPoints"] = 5;
  batch.push_back({"Emulation.setTouchEmulationEnabled", std::move(touch)});
  const bool emulate = media.Any();
  if (emulate || media_emulated_) batch.push_back(EmulatedMedia(media));
  Status s = FirstFailure(conn_->Calls(ctx, session_id_, std::move(batch)));
  if (s) scale_ = viewport.scale > 0 ? viewport.scale : 1;
  // Until a reset is known to have held, the page may still emulate what it did.
  media_emulated_ = emulate || (media_emulated_ && !s);
  return s;
}

Status Page::Navigate(const core::Context& ctx, const std::string& url) {
  // Subscribe first: the load event may arrive before the answer to the navigation.
  auto loads = conn_->Subscribe(session_id_, {"Page.loadEventFired"});
  auto r = conn_->Call(ctx, session_id_, "Page.navigate", {{"url", url}});
  if (!r) return r.Failure();
  if (auto e = r->find("errorText");
      e != r->end() && e->is_string() && !e->get_ref<const std::string&>().empty()) {
    return Fail("page load error " + e->get<std::string>());
  }
  // A navigation within the same document (only the fragment changes) loads nothing.
  if (!r->contains("loaderId")) return Status();
  auto ev = loads->Next(ctx);
  if (!ev) return ev.Failure();
  return Status();
}

Status Page::ShowDocument(const core::Context& ctx, const std::string& html) {
  auto tree = conn_->Call(ctx, session_id_, "Page.getFrameTree");
  if (!tree) return tree.Failure();
  const std::string frame =
      tree->value("frameTree", json::object()).value("frame", json::object()).value("id", "");
  if (frame.empty()) return Fail("the page has no main frame");
  auto set = conn_->Call(ctx, session_id_, "Page.setDocumentContent",
                         {{"frameId", frame}, {"html", html}});
  if (!set) return set.Failure();
  // The document was written in place: no load event is told; its state says when it has loaded.
  return WaitTrue(ctx, "document.readyState === 'complete'");
}

Status Page::WaitVisible(const core::Context& ctx, const std::string& selector) {
  const std::string expr =
      "(function(s){const e=document.querySelector(s);if(!e)return false;"
      "const st=window.getComputedStyle(e);"
      "if(st.visibility==='hidden'||st.display==='none')return false;"
      "const r=e.getBoundingClientRect();return r.width>0&&r.height>0;})(" +
      JsString(selector) + ")";
  for (;;) {
    auto r = conn_->Call(ctx, session_id_, "Runtime.evaluate",
                         {{"expression", expr}, {"returnByValue", true}});
    if (r) {
      if (auto d = r->find("exceptionDetails"); d != r->end()) {
        return Fail("unable to look up " + selector + ": " + ExceptionText(*d));
      }
      const json& res = r->value("result", json::object());
      if (res.value("value", json()) == json(true)) return Status();
    } else if (!IsProtocolError(r.Failure()) || ctx.Done()) {
      // Protocol errors are expected while a navigation replaces the document: poll again.
      return r.Failure();
    }
    if (ctx.WaitFor(kPollInterval)) return Fail(ContextReason(ctx));
  }
}

Result<bool> Page::EvaluateBool(const core::Context& ctx, const std::string& expression) {
  auto r = conn_->Call(ctx, session_id_, "Runtime.evaluate",
                       {{"expression", expression}, {"returnByValue", true}});
  if (!r) return r.Failure();
  return BoolResult(*r);
}

Status Page::WaitTrue(const core::Context& ctx, const std::string& expression) {
  auto first = EvaluateBool(ctx, expression);
  if (!first) return first.Failure();
  if (*first) return Status();

  // The expression as the value of an arrow function: without its closing semicolons, and on a
  // line of its own so that a trailing comment cannot swallow the rest.
  std::string body = expression;
  while (!body.empty() &&
         (body.back() == ';' || std::isspace(static_cast<unsigned char>(body.back()))))
    body.pop_back();
  const std::string waiter =
      "new Promise((resolve, reject) => { const poll = () => { let v; try { v = (\n" + body +
      "\n); } catch (e) { reject(e); return; } if (v === false) setTimeout(poll, 0); "
      "else resolve(v); }; poll(); })";
  auto r = conn_->Call(ctx, session_id_, "Runtime.evaluate",
                       {{"expression", waiter}, {"returnByValue", true}, {"awaitPromise", true}});
  if (!r) return r.Failure();
  if (auto d = r->find("exceptionDetails"); d != r->end()) {
    const json& ex = d->value("exception", json::object());
    if (ex.value("className", std::string()) == "SyntaxError") {
      // Not usable as an expression (or its evaluation throws a SyntaxError, which the plain
      // evaluation below reports as it should).
      for (;;) {
        auto again = EvaluateBool(ctx, expression);
        if (!again) return again.Failure();
        if (*again) return Status();
      }
    }
  }
  auto value = BoolResult(*r);
  if (!value) return value.Failure();
  return Status();  // the page answers only once the value is not false
}

Status Page::ClearState(const core::Context& ctx, const std::vector<std::string>& origins) {
  // Commands that need no answer in between go out in batches: the clearing runs between jobs,
  // and a worker serves its next job only once it is done.
  std::vector<std::string> all = origins;
  std::vector<std::string> keys;
  if (Status s = FindStoredPlaces(ctx, all, keys); !s) return s;
  // Then the page is left, so that nothing it runs (a timer that stores again, or opens windows)
  // goes on while it is cleared; a beforeunload prompt does not hold this up (see PageWatcher).
  if (Status s = Navigate(ctx, "about:blank"); !s) return s;
  if (Status s = CloseWindows(ctx, all); !s) return s;
  if (Status s = ClearWindowName(ctx); !s) return s;

  std::vector<Connection::Command> clears;
  clears.push_back({"Network.clearBrowserCookies"});
  clears.push_back({"Network.clearBrowserCache"});
  auto clear = [&](std::vector<std::string>& items, std::string_view method, const char* name) {
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    for (const auto& item : items) {
      if (item.empty() || item == "null" || item == "://") continue;
      clears.push_back({method, {{name, item}, {"storageTypes", "all"}}});
    }
  };
  clear(all, "Storage.clearDataForOrigin", "origin");
  clear(keys, "Storage.clearDataForStorageKey", "storageKey");
  if (Status s = FirstFailure(conn_->Calls(ctx, session_id_, std::move(clears))); !s) return s;
  return Emulate(ctx, {});
}

Status Page::FindStoredPlaces(const core::Context& ctx, std::vector<std::string>& origins,
                              std::vector<std::string>& keys) {
  // What the page stored is looked up before the page is left: the origins of its frames as they
  // are now (after redirects and navigations), and their storage keys: a frame from another site
  // keeps its storage under the page's site, apart from what its origin stores on its own, and
  // clearing the origin does not reach it. Frames from another site that run in a process of their
  // own are targets of the page's browser context, and missing from its frame tree.
  auto tree = conn_->Call(ctx, session_id_, "Page.getFrameTree");
  if (!tree) return tree.Failure();
  std::vector<std::string> frame_ids;  // frames whose storage keys are cleared
  if (!browser_context_id_.empty()) {
    auto t = conn_->Call(ctx, "", "Target.getTargets");
    if (!t) return t.Failure();
    for (const auto& info : t->value("targetInfos", json::array())) {
      if (info.value("type", std::string()) == "iframe" &&
          info.value("browserContextId", std::string()) == browser_context_id_) {
        origins.push_back(OriginOf(info.value("url", std::string())));
        frame_ids.push_back(info.value("targetId", std::string()));
      }
    }
  }
  const json none = json::object();
  auto root = tree->find("frameTree");
  std::vector<const json*> frames = {root != tree->end() ? &*root : &none};
  while (!frames.empty()) {
    const json* f = frames.back();
    frames.pop_back();
    const json& frame = f->value("frame", json::object());
    origins.push_back(frame.value("securityOrigin", std::string()));
    frame_ids.push_back(frame.value("id", std::string()));
    if (auto kids = f->find("childFrames"); kids != f->end() && kids->is_array()) {
      for (const auto& k : *kids)
        frames.push_back(&k);
    }
  }
  std::vector<Connection::Command> lookups;
  lookups.reserve(frame_ids.size());
  for (const auto& id : frame_ids)
    lookups.push_back({"Storage.getStorageKeyForFrame", {{"frameId", id}}});
  for (auto& k : conn_->Calls(ctx, session_id_, std::move(lookups))) {
    // A frame without a storage key (an opaque origin) has nothing stored to clear.
    if (k) {
      keys.push_back(k->value("storageKey", std::string()));
    } else if (ctx.Done()) {
      return k.Failure();
    }
  }
  return Status();
}

Status Page::CloseWindows(const core::Context& ctx, std::vector<std::string>& origins) {
  // The windows the page opened live in its browser context: they are closed, and whatever they
  // stored is cleared with the page's own origins. A window is listed until it has closed, which
  // takes a moment, and may open another one meanwhile: they are looked for until none is left.
  if (browser_context_id_.empty()) return Status();
  std::set<std::string> closing;
  for (;;) {
    auto t = conn_->Call(ctx, "", "Target.getTargets");
    if (!t) return t.Failure();
    bool open = false;
    std::vector<Connection::Command> closes;
    for (const auto& info : t->value("targetInfos", json::array())) {
      const std::string id = info.value("targetId", std::string());
      if (id == target_id_ || info.value("type", std::string()) != "page" ||
          info.value("browserContextId", std::string()) != browser_context_id_) {
        continue;
      }
      open = true;
      if (closing.insert(id).second) {
        origins.push_back(OriginOf(info.value("url", std::string())));
        closes.push_back({"Target.closeTarget", {{"targetId", id}}});
      }
    }
    if (!open) return Status();
    // A window that closed itself meanwhile fails its command: what counts is the next look.
    conn_->Calls(ctx, "", std::move(closes));
    if (ctx.WaitFor(kPollInterval)) return Fail(ContextReason(ctx));
  }
}

Status Page::ClearWindowName(const core::Context& ctx) {
  // A window's name outlives its documents: the next job's page would read it. Cleared once the
  // page is blank (the load awaited before may have been the last one of the page's own).
  for (;;) {
    auto blank = EvaluateBool(ctx, "location.href === 'about:blank' && (window.name = '', true)");
    if (blank && *blank) return Status();
    if (!blank && (!IsProtocolError(blank.Failure()) || ctx.Done())) {
      return blank.Failure();
    }
    if (ctx.WaitFor(kPollInterval)) return Fail(ContextReason(ctx));
  }
}

Status Page::Close(const core::Context& ctx) {
  if (!browser_context_id_.empty()) {
    auto r = conn_->Call(ctx, "", "Target.disposeBrowserContext",
                         {{"browserContextId", browser_context_id_}});
    return r ? Status() : r.Failure();
  }
  auto r = conn_->Call(ctx, "", "Target.closeTarget", {{"targetId", target_id_}});
  return r ? Status() : r.Failure();
}

// ---------------------------------------------------------------------------------------------
// Browser

struct Browser::Impl {
  core::Context ctx;
  core::Context::Registration reg = 0;
  std::shared_ptr<Connection> conn;
  std::unique_ptr<Process> proc;  // touched on the connection's thread only
  std::string dir;                // removed when the browser ends
  std::string profile;            // dir/profile
  pid_t pid = 0;
  std::shared_ptr<Page> first;
  std::unique_ptr<PageWatcher> watcher;  // from the connection on
  std::atomic<bool> ended{false};
  bool terminated = false;  // connection's thread only

  // Runs on the connection's thread: the process was started there, so its parent-death signal
  // is tied to that thread.
  void Terminate(const std::string& reason) {
    if (terminated) return;
    terminated = true;
    ended = true;
    conn->DisconnectOnThread(reason);
    if (proc) proc->KillGroup(kReapLimit);
    RemoveTree(dir);
  }

  Result<std::shared_ptr<Page>> Attach(const core::Context& c, const std::string& target_id,
                                       const std::string& browser_context_id) {
    auto a =
        conn->Call(c, "", "Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}});
    if (!a) return a.Failure();
    std::string session = a->value("sessionId", std::string());
    if (session.empty()) return Fail("attaching to the page gave no session");
    std::shared_ptr<Page> page(new Page(conn, target_id, session, browser_context_id));
    // Inspector reports a crashed renderer, which fails the session at once.
    std::vector<Connection::Command> batch;
    batch.push_back({"Inspector.enable"});
    batch.push_back({"Page.enable"});
    if (Status s = FirstFailure(conn->Calls(c, session, std::move(batch))); !s) {
      return s.Failure();
    }
    return page;
  }

  // Refuses downloads, starts watching the page targets for dialogs and attaches to the start
  // page.
  Result<std::shared_ptr<Page>> AttachFirstPage(const core::Context& c) {
    // The start page may be listed a moment after the endpoint is announced. The first look goes
    // out with the download setting and the automatic attaching.
    watcher = std::make_unique<PageWatcher>(conn);
    std::vector<Connection::Command> batch;
    batch.push_back(DenyDownloads(""));
    batch.push_back(PageWatcher::AutoAttach());
    batch.push_back({"Target.getTargets"});
    auto first = conn->Calls(c, "", std::move(batch));
    if (!first[0]) return first[0].Failure();
    if (!first[1]) return first[1].Failure();
    std::string target_id;
    for (int attempt = 0; target_id.empty(); ++attempt) {
      auto t = attempt == 0 ? std::move(first[2]) : conn->Call(c, "", "Target.getTargets");
      if (!t) return t.Failure();
      for (const auto& info : t->value("targetInfos", json::array())) {
        if (info.value("type", std::string()) == "page") {
          target_id = info.value("targetId", std::string());
          break;
        }
      }
      if (!target_id.empty()) break;
      if (attempt >= 50) {
        auto n = conn->Call(c, "", "Target.createTarget", {{"url", "about:blank"}});
        if (!n) return n.Failure();
        target_id = n->value("targetId", std::string());
        if (target_id.empty()) return Fail("the browser opened no page");
        break;
      }
      if (c.WaitFor(kPollInterval)) return Fail(ContextReason(c));
    }
    return Attach(c, target_id, "");
  }
};

Browser::Browser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Browser::~Browser() {
  Close();
}

Result<std::unique_ptr<Browser>> Browser::Launch(const core::Context& ctx,
                                                 const LaunchOptions& options) {
  if (ctx.Done()) return Fail(ContextReason(ctx));
  std::string exe =
      options.executable.empty() ? FindExecutable(options.search_path) : options.executable;

  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // One directory per browser holds its profile, its temporary files (with the switches used,
  // shared memory is kept in files there) and its home directory (ConfinedEnvironment), so that
  // removing it leaves nothing behind even after a kill.
  std::string tmpl = (base / (std::string(kProfilePrefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail("unable to create a profile directory in " + base.string() + ": " +
                std::generic_category().message(errno));
  }
  std::filesystem::create_directory(tmpl + "/profile", ec);
  if (!ec) std::filesystem::create_directory(tmpl + "/tmp", ec);
  if (ec) {
    RemoveTree(tmpl);
    return Fail("unable to create a profile directory in " + tmpl + ": " + ec.message());
  }

  auto impl = std::make_unique<Impl>();
  impl->ctx = ctx;
  impl->dir = tmpl;
  impl->profile = tmpl + "/profile";
  impl->conn = std::make_shared<Connection>();
  std::unique_ptr<Browser> b(new Browser(std::move(impl)));
  Impl* in = b->impl_.get();

  auto args = LaunchArguments(in->profile, ::geteuid() == 0, options.extra_switches);
  auto env = ConfinedEnvironment(in->dir);
  if (!env) {
    b->Close();
    return env.Failure();
  }
  Status spawned;
  int err_fd = -1;
  in->conn->Run([&] {
    auto p = Process::Spawn(exe, options.search_path, args, *env);
    if (!p) {
      spawned = p.Failure();
      return;
    }
    in->proc = std::move(*p);
    in->pid = in->proc->Pid();
    err_fd = in->proc->TakeStderr();
  });
  if (!spawned) {
    b->Close();
    return spawned.Failure();
  }

  // From here the process ends with the context. The callback must not block: it hands the work
  // to the connection's thread. Close() unregisters it before that thread stops.
  in->reg = ctx.OnDone([in] { in->conn->Post([in] { in->Terminate(ContextReason(in->ctx)); }); });

  auto endpoint = in->conn->AwaitEndpoint(ctx, err_fd, options.announce_limit);
  if (!endpoint) {
    b->Close();
    return endpoint.Failure();
  }
  if (Status s = in->conn->Connect(ctx, *endpoint); !s) {
    b->Close();
    return s.Failure();
  }
  auto page = in->AttachFirstPage(ctx);
  if (!page) {
    b->Close();
    return page.Failure();
  }
  in->first = std::move(*page);
  return b;
}

std::shared_ptr<Page> Browser::FirstPage() const {
  return impl_->first;
}

Result<std::shared_ptr<Page>> Browser::NewIsolatedPage(const core::Context& ctx) {
  auto& conn = impl_->conn;
  auto bc = conn->Call(ctx, "", "Target.createBrowserContext", {{"disposeOnDetach", true}});
  if (!bc) return bc.Failure();
  std::string context_id = bc->value("browserContextId", std::string());
  auto dispose = [&] {
    // Runs also after `ctx` ended: give the clean-up a short limit of its own.
    auto [c, cancel] = core::Context::WithTimeout(core::Context::Background(), kCleanupLimit);
    (void)conn->Call(c, "", "Target.disposeBrowserContext", {{"browserContextId", context_id}});
    cancel();
  };
  // The page is opened only after the context refuses downloads: the browser takes the batch in
  // order. Disposing of the context closes a page opened in it.
  std::vector<Connection::Command> batch;
  batch.push_back(DenyDownloads(context_id));
  batch.push_back(
      {"Target.createTarget", {{"url", "about:blank"}, {"browserContextId", context_id}}});
  auto answers = conn->Calls(ctx, "", std::move(batch));
  if (Status s = FirstFailure(answers); !s) {
    dispose();
    return s.Failure();
  }
  auto page = impl_->Attach(ctx, answers[1]->value("targetId", std::string()), context_id);
  if (!page) dispose();
  return page;
}

void Browser::Close() {
  if (impl_->reg != 0) {
    impl_->ctx.Unregister(impl_->reg);
    impl_->reg = 0;
  }
  if (impl_->watcher) impl_->watcher->Stop();
  impl_->conn->Run([in = impl_.get()] { in->Terminate("browser closed"); });
  impl_->conn->Shutdown();
}

bool Browser::Ended() const {
  return impl_->ended;
}

Status Browser::Ping(const core::Context& ctx) {
  if (impl_->ended) return Fail("browser ended");
  auto r = impl_->conn->Call(ctx, "", "Browser.getVersion");
  return r ? Status() : r.Failure();
}

Result<std::string> Browser::UserAgent(const core::Context& ctx) {
  if (impl_->ended) return Fail("browser ended");
  auto r = impl_->conn->Call(ctx, "", "Browser.getVersion");
  if (!r) return r.Failure();
  auto ua = r->find("userAgent");
  if (ua == r->end() || !ua->is_string() || ua->get_ref<const std::string&>().empty()) {
    return Fail("the browser named no user agent");
  }
  return ua->get<std::string>();
}

std::size_t SweepProfiles(const std::string& tmp) {
  std::error_code ec;
  std::filesystem::path base = tmp;
  if (base.empty()) base = std::filesystem::temp_directory_path(ec);
  if (ec || base.empty()) base = "/tmp";
  const std::string prefix = kProfilePrefix;
  std::size_t removed = 0;
  std::filesystem::directory_iterator it(base, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // Only directories no running browser holds: Chromium's profile lock names its process
    // ("host-pid"); a directory without one is left until it is an hour old (a launch in progress
    // has none yet).
    std::error_code lec;
    auto lock = std::filesystem::read_symlink(it->path() / "profile" / "SingletonLock", lec);
    if (!lec) {
      std::string target = lock.string();
      std::size_t dash = target.rfind('-');
      long pid = dash == std::string::npos ? 0 : std::atol(target.c_str() + dash + 1);
      if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;
    } else {
      auto age = std::filesystem::file_time_type::clock::now() -
                 std::filesystem::last_write_time(it->path(), lec);
      if (lec || age < std::chrono::hours(1)) continue;
    }
    std::error_code sym;
    if (!it->is_directory(sym) || it->is_symlink(sym)) continue;
    RemoveTree(it->path().string());
    ++removed;
  }
  return removed;
}
pid_t Browser::Pid() const {
  return impl_->pid;
}
const std::string& Browser::ProfileDir() const {
  return impl_->profile;
}

}  // namespace glimpsor::browser
