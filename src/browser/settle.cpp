// Settling a page before its picture: counting its requests on the connection's reader, waiting
// for its fonts, moving its finite animations to their end, waiting out the animation frames and
// the short timers its scripts ask for, and scrolling through it.
//
// Costs, chosen so that a page that is settled at its load event pays next to nothing:
// - Network.enable, in the batch that starts the count: the browser then reports every request
//   (a few events each, parsed on the reader). The count is a set of request ids under a mutex;
//   a waiter sleeps on a condition variable that the reader's callback signals.
// - With frames counted, one script added for the next document (removed again once the page
//   has loaded): it wraps requestAnimationFrame and setTimeout to know whether the page has a
//   frame callback or a short timer pending. A page whose scripts ask for neither never waits for
//   one; a timer that is waited for adds its delay, a second at the most.
// - One Runtime.evaluate per round of Settle: fonts, animations and frames are looked at inside
//   the page, without a DevTools exchange per check.
// - The network's quiet time is not waited for before the picture: it runs while the picture is
//   taken (see Quiet), and only a page whose network moved meanwhile is waited for and taken again.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>

#include "src/browser/browser.hpp"
#include "src/browser/internal/devtools.hpp"

namespace glimpsor::browser {

using json = nlohmann::json;

namespace {

// More requests than this in flight at once are not told apart: the page then counts as busy
// until its settle limit.
constexpr std::size_t kMaxTracked = 10000;
// The longest wait for what a scroll step brings into view, and for the scroll events to reach the
// page.
constexpr auto kScrollStep = std::chrono::milliseconds(1000);
// How long a capture that ended early waits for the frame counter's removal.
constexpr auto kRemoveLimit = std::chrono::seconds(2);
// The longest setTimeout delay that settling waits for: the few hundred milliseconds after which
// pages show a banner or start a transition, not a carousel's turn.
constexpr auto kShortTimer = std::chrono::milliseconds(1000);
// Timers due later than this after settling began are not waited for, whatever their generation:
// what timers add to a capture stays below this.
constexpr auto kTimerHorizon = std::chrono::milliseconds(1000);

// Installed before the page's own scripts run: a page's frame callbacks are kept in a set while
// they are pending, and so are its short timers (setTimeout up to kShortTimer ms; never
// setInterval) of two generations: those set before settling begins, and those their callbacks
// set. A polling chain or a clock is thus waited for two turns at the most, and a repeating timer
// not at all. Settle reads them; a document without the counter (a frame, a page navigated by
// itself) has none counted. `later` is the page's setTimeout as it was, for waits of our own.
constexpr const char* kFrameCounter = R"js((() => {
  if (window.__glimpsorFrames) return;
  const ask = window.requestAnimationFrame.bind(window);
  const drop = window.cancelAnimationFrame.bind(window);
  const later = window.setTimeout.bind(window);
  const clear = window.clearTimeout.bind(window);
  const clearRepeat = window.clearInterval.bind(window);
  const pending = new Set();
  const timers = new Map();
  const fired = new Set();
  const state = {begun: null, generation: -1};
  Object.defineProperty(window, '__glimpsorFrames',
                        {value: Object.freeze({pending, ask, later, timers, fired, state})});
  window.requestAnimationFrame = function requestAnimationFrame(callback) {
    const id = ask((t) => { pending.delete(id); return callback.call(window, t); });
    pending.add(id);
    return id;
  };
  window.cancelAnimationFrame = function cancelAnimationFrame(id) {
    pending.delete(id);
    return drop(id);
  };
  window.setTimeout = function setTimeout(callback, delay, ...args) {
    const ms = Math.max(0, Number(delay) || 0);
    const generation = state.generation >= 0 ? state.generation + 1 : (state.begun === null ? 0 : 2);
    if (typeof callback !== 'function' || ms > kShortTimer || generation > 1) {
      return later(callback, delay, ...args);
    }
    const id = later(function () {
      timers.delete(id);
      const outer = state.generation;
      state.generation = generation;
      try {
        return callback.apply(this, args);
      } finally {
        state.generation = outer;
        for (const wake of fired) wake();
        fired.clear();
      }
    }, delay);
    timers.set(id, performance.now() + ms);
    return id;
  };
  window.clearTimeout = function clearTimeout(id) {
    timers.delete(id);
    return clear(id);
  };
  window.clearInterval = function clearInterval(id) {
    timers.delete(id);
    return clearRepeat(id);
  };
})())js";

// The frame counter with its constants in place.
std::string FrameCounter() {
  std::string s = kFrameCounter;
  const std::string name = "kShortTimer";
  const std::string value = std::to_string(kShortTimer.count());
  for (auto at = s.find(name); at != std::string::npos; at = s.find(name, at + value.size())) {
    s.replace(at, name.size(), value);
  }
  return s;
}

// One round of settling inside the page, within `ms` milliseconds, repeated until nothing is left
// to wait for: the web fonts, then the finite animations moved to their end, then a frame the
// page's scripts asked for, else the next short timer the frame counter tracks (due within
// kTimerHorizon of the first round's start; what it starts is settled in the next turn). Answers
// whether everything settled in time.
std::string SettleScript(std::int64_t ms) {
  return "(async (ms, horizon) => {"
         "const f = window.__glimpsorFrames;"
         "const wait = f ? f.later : setTimeout;"
         "const end = performance.now() + ms;"
         "const left = () => Math.max(0, end - performance.now());"
         "const late = (p) => Promise.race([p.then(() => true, () => true),"
         "  new Promise((r) => wait(() => r(false), left()))]);"
         "if (f && f.state.begun === null) f.state.begun = performance.now();"
         "const finite = () => document.getAnimations().filter((a) => {"
         "  try { const t = a.effect && a.effect.getComputedTiming();"
         "    return a.playState === 'running' && t && Number.isFinite(t.endTime); }"
         "  catch (e) { return false; } });"
         "for (;;) {"
         // Style and layout brought up to date first: they start the font loads they need.
         "  void (document.documentElement && document.documentElement.offsetHeight);"
         "  const fonts = !document.fonts || document.fonts.status === 'loaded' ||"
         "    (await late(document.fonts.ready));"
         "  for (const a of finite()) { try { a.finish(); } catch (e) {} }"
         "  if (!fonts) return false;"
         "  if (!f) return true;"
         "  let next;"
         "  if (f.pending.size > 0) { next = new Promise((r) => f.ask(() => r())); } else {"
         "    let due = Infinity;"
         "    for (const d of f.timers.values()) { if (d <= f.state.begun + horizon) due = "
         "      Math.min(due, d); }"
         "    if (due === Infinity) return true;"
         "    if (due > end) return false;"
         // Woken once a tracked timer has run, or when this one was due (it may have been
         // cleared).
         "    next = new Promise((r) => { f.fired.add(r);"
         "      wait(r, Math.max(0, due - performance.now()) + 50); }); }"
         "  if (!(await late(next))) return false; }"
         "})(" +
         std::to_string(ms) + ", " + std::to_string(kTimerHorizon.count()) + ")";
}

std::int64_t MillisecondsUntil(core::Clock::time_point t) {
  const auto now = core::Clock::now();
  if (t <= now) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
}

// The earlier of `options.deadline` and the end of `ctx`.
core::Clock::time_point Until(const core::Context& ctx, const Page::SettleOptions& options) {
  return std::min(options.deadline, ctx.Deadline().value_or(core::Clock::time_point::max()));
}

}  // namespace

struct Page::Traffic::State {
  std::shared_ptr<Connection> conn;
  std::string session;
  std::string frame_id;   // the main frame's: the page's target id
  std::string script_id;  // the frame counter, while it waits for the next document
  std::unique_ptr<Tap> tap;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<std::string> in_flight;
  bool overflow = false;  // more than kMaxTracked at once: never idle again
  std::uint64_t changes = 0;
  core::Clock::time_point last_change = core::Clock::now();
  int document_status = 0;

  // On the reader: must not block.
  void Heard(const std::string& method, const json& params) {
    auto id = params.find("requestId");
    if (id == params.end() || !id->is_string()) return;
    const std::string& request = id->get_ref<const std::string&>();
    std::lock_guard lock(mu);
    if (method == "Network.responseReceived") {
      if (params.value("type", std::string()) == "Document" &&
          params.value("frameId", std::string()) == frame_id) {
        const json& status = params.value("response", json::object()).value("status", json());
        if (status.is_number()) document_status = static_cast<int>(status.get<double>());
      }
      return;
    }
    if (method == "Network.requestWillBeSent") {
      // A redirect is sent again under the same id: it stays one request in flight.
      if (in_flight.size() < kMaxTracked) {
        in_flight.insert(request);
      } else {
        overflow = true;
      }
    } else {  // loadingFinished, loadingFailed
      in_flight.erase(request);
    }
    ++changes;
    last_change = core::Clock::now();
    cv.notify_all();
  }

  bool Idle() const { return in_flight.empty() && !overflow; }

  // Waits until no request is in flight or `until` passes; whether none is.
  bool WaitIdle(const core::Context& ctx, core::Clock::time_point until) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    bool idle;
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, until, [&] { return Idle() || ctx.Done(); });
      idle = Idle();
    }
    ctx.Unregister(reg);
    return idle;
  }

  // Waits until the network has been idle for `quiet` since its last change, or `until`; whether
  // it was, with no change since `from`.
  bool WaitQuiet(const core::Context& ctx, std::uint64_t from, std::chrono::milliseconds quiet,
                 core::Clock::time_point until) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    bool quiet_since = false;
    {
      std::unique_lock lock(mu);
      for (;;) {
        if (ctx.Done()) break;
        const auto now = core::Clock::now();
        if (Idle() && now - last_change >= quiet) {
          quiet_since = changes == from;
          break;
        }
        if (now >= until) break;
        // Woken by a change; else when the quiet time would be over.
        const auto wake = Idle() ? std::min(until, last_change + quiet) : until;
        cv.wait_until(lock, wake);
      }
    }
    ctx.Unregister(reg);
    return quiet_since;
  }
};

Page::Traffic::Traffic(std::shared_ptr<State> state) : state_(std::move(state)) {}

Page::Traffic::~Traffic() {
  // No callback runs once the tap is gone: the state may go after it.
  state_->tap.reset();
  // A capture that ended before settling leaves the frame counter registered: it goes, so that a
  // reused page does not gather one per job.
  if (!state_->script_id.empty()) {
    auto [c, cancel] = core::Context::WithTimeout(core::Context::Background(), kRemoveLimit);
    (void)state_->conn->Call(c, state_->session, "Page.removeScriptToEvaluateOnNewDocument",
                             {{"identifier", state_->script_id}});
    cancel();
  }
}

int Page::Traffic::DocumentStatus() const {
  std::lock_guard lock(state_->mu);
  return state_->document_status;
}

std::uint64_t Page::Traffic::Changes() const {
  std::lock_guard lock(state_->mu);
  return state_->changes;
}

Result<std::unique_ptr<Page::Traffic>> Page::Watch(const core::Context& ctx, bool frames) {
  auto state = std::make_shared<Traffic::State>();
  state->conn = conn_;
  state->session = session_id_;
  state->frame_id = target_id_;
  // Listening before the domain is enabled, so that no request is missed.
  state->tap =
      conn_->Listen(session_id_,
                    {"Network.requestWillBeSent", "Network.loadingFinished",
                     "Network.loadingFailed", "Network.responseReceived"},
                    [s = state.get()](const std::string& m, const json& p) { s->Heard(m, p); });
  auto traffic = std::make_unique<Traffic>(state);
  std::vector<Connection::Command> batch;
  // Response bodies are never read: none are kept for it.
  batch.push_back({"Network.enable", {{"maxTotalBufferSize", 0}, {"maxResourceBufferSize", 0}}});
  if (frames)
    batch.push_back({"Page.addScriptToEvaluateOnNewDocument", {{"source", FrameCounter()}}});
  auto answers = conn_->Calls(ctx, session_id_, std::move(batch));
  for (const auto& a : answers) {
    if (!a) return a.Failure();
  }
  if (frames) state->script_id = answers[1]->value("identifier", std::string());
  return traffic;
}

Result<bool> Page::Settle(const core::Context& ctx, Traffic& traffic,
                          const SettleOptions& options) {
  Traffic::State& st = *traffic.state_;
  const auto until = Until(ctx, options);
  for (;;) {
    const bool idle = st.WaitIdle(ctx, until);
    if (ctx.Done()) return Fail(ContextReason(ctx));
    const std::int64_t ms = MillisecondsUntil(until);
    if (!idle || ms <= 0) return false;
    const std::uint64_t before = traffic.Changes();
    std::vector<Connection::Command> batch;
    // The document the counter was meant for has loaded: later documents (the next job's, in a
    // reused page) get it only when they ask for it again.
    if (!st.script_id.empty()) {
      batch.push_back({"Page.removeScriptToEvaluateOnNewDocument",
                       {{"identifier", std::exchange(st.script_id, "")}}});
    }
    batch.push_back(
        {"Runtime.evaluate",
         {{"expression", SettleScript(ms)}, {"awaitPromise", true}, {"returnByValue", true}}});
    // The page's own answer is bounded by `ms`; the exchange is bounded too, for a page whose
    // thread is held: it is then taken as it is.
    auto [call_ctx, cancel] = core::Context::WithDeadline(ctx, until + std::chrono::seconds(1));
    auto answers = conn_->Calls(call_ctx, session_id_, std::move(batch));
    const bool held = call_ctx.Done();
    cancel();
    if (ctx.Done()) return Fail(ContextReason(ctx));
    if (held) return false;
    const auto& r = answers.back();
    if (!r) {
      // A navigation replacing the document fails the evaluation: look again while time is left.
      if (IsProtocolError(r.Failure()) && core::Clock::now() < until) continue;
      return r.Failure();
    }
    // A page that broke what the evaluation uses is taken as it is, not asked again and again.
    if (r->contains("exceptionDetails")) return false;
    const bool page_settled = r->value("result", json::object()).value("value", json()) == true;
    // Settled once a round found everything done and no request came or went meanwhile.
    if (page_settled && traffic.Changes() == before) return true;
    if (core::Clock::now() >= until) return false;
  }
}

bool Page::Quiet(const core::Context& ctx, const Traffic& traffic, std::uint64_t changes,
                 const SettleOptions& options) {
  return traffic.state_->WaitQuiet(ctx, changes, options.quiet, Until(ctx, options));
}

Status Page::ScrollThrough(const core::Context& ctx, Traffic& traffic, const SettleOptions& options,
                           std::int64_t max_height, core::Clock::time_point until) {
  // Each step scrolls to an absolute position, so a page that scrolls itself back cannot hold
  // the walk at one place; the number of steps is bounded by the height limit whatever the page
  // grows to. The step answers after two frames, once the scroll events have been handled, with
  // the position reached and the document's height.
  const std::string step =
      "(async (y) => { window.scrollTo(0, y);"
      "const f = window.__glimpsorFrames;"
      "const frame = () => new Promise((r) => (f ? f.ask : requestAnimationFrame)(() => r()));"
      "const wait = f ? f.later : setTimeout;"
      "await Promise.race([frame().then(frame), new Promise((r) => wait(r, 100))]);"
      "const d = document.scrollingElement || document.documentElement;"
      "return [window.innerHeight, d.scrollHeight]; })";
  std::int64_t view = 0;
  std::int64_t height = 0;
  auto go = [&](std::int64_t y) -> Status {
    auto r = conn_->Call(ctx, session_id_, "Runtime.evaluate",
                         {{"expression", step + "(" + std::to_string(y) + ")"},
                          {"awaitPromise", true},
                          {"returnByValue", true}});
    if (!r) return r.Failure();
    const json& v = r->value("result", json::object()).value("value", json());
    if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number()) {
      return Fail("could not scroll the page");
    }
    view = static_cast<std::int64_t>(v[0].get<double>());
    height = static_cast<std::int64_t>(std::ceil(v[1].get<double>()));
    return Status();
  };
  if (Status s = go(0); !s) return s;
  for (std::int64_t y = view; view > 0 && y < max_height && y < height; y += view) {
    if (core::Clock::now() >= until) break;
    if (Status s = go(y); !s) return s;
    // What came into view: its requests, bounded by the step's limit.
    SettleOptions wait = options;
    wait.deadline = std::min({options.deadline, until, core::Clock::now() + kScrollStep});
    (void)Quiet(ctx, traffic, traffic.Changes(), wait);
    if (ctx.Done()) return Fail(ContextReason(ctx));
    if (Status s = go(y); !s) return s;  // the height it has now
  }
  return go(0);
}

}  // namespace glimpsor::browser
