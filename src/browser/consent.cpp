// Consent banners answered in the page by a consent manager rule set: its content script runs in
// the page's main world, takes its rules and settings from a small bridge of ours that also
// records what it reports, and rejects (or, for managers without a rejection, hides) the banner
// it finds. The capture waits for its look and for an answer it has started.
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "src/browser/browser.hpp"
#include "src/browser/internal/devtools.hpp"
#include "src/browser/internal/files.hpp"

namespace glimpsor::browser {

using json = nlohmann::json;

namespace {

// Where the rule set's package keeps its content script and its rules.
constexpr const char* kScript =
    "node_modules/@duckduckgo/autoconsent/dist/autoconsent.playwright.js";
constexpr const char* kRules = "node_modules/@duckduckgo/autoconsent/rules/compact-rules.json";

// The content script's settings: reject on its own, hide what it cannot answer, evaluate its
// snippets in the page (it runs in the main world), and mark the end of its look in the page's
// performance timeline (what AwaitConsent reads). It looks once, when the page has loaded: looking
// again every half second would hold the page's settling up (its timers count as the page's own).
const json& Settings() {
  static const json kSettings = {
      {"enabled", true},
      {"autoAction", "optOut"},
      {"disabledCmps", json::array()},
      {"enablePrehide", true},
      {"enableCosmeticRules", true},
      {"enableGeneratedRules", true},
      {"enableHeuristicDetection", false},
      {"detectRetries", 0},
      {"isMainWorld", true},
      {"prehideTimeout", 2000},
      {"performanceLoggingEnabled", true},
      {"logs",
       {{"lifecycle", false},
        {"rulesteps", false},
        {"detectionsteps", false},
        {"evals", false},
        {"errors", false},
        {"messages", false},
        {"waits", false}}},
  };
  return kSettings;
}

// The bridge, run before the content script: the content script asks it for its settings and
// rules ("init") and reports to it; the last report's state, the answers and the end are kept in
// window.__glimpsorConsent. A document that has it already is left alone. The content script
// starts looking when the page is first idle, which a page drawn only for screenshots may never
// be: while it takes its settings, an idle callback is a zero-delay timer.
constexpr const char* kBridge =
    "(() => { if (window.__glimpsorConsent) return false;"
    "const seen = window.__glimpsorConsent = {state: null, answers: [], done: false};"
    "const settings = SETTINGS; const rules = {autoconsent: [], compact: RULES};"
    "window.autoconsentSendMessage = (m) => {"
    "  if (!m || typeof m !== 'object') return;"
    "  if (m.type === 'init') { Promise.resolve().then(() => {"
    "    const idle = window.requestIdleCallback;"
    "    window.requestIdleCallback = (f) => setTimeout(() => f({didTimeout: true,"
    "      timeRemaining: () => 0}), 0);"
    "    try { window.autoconsentReceiveMessage({type: 'initResp', config: settings, rules}); }"
    "    finally { window.requestIdleCallback = idle; } }); }"
    "  else if (m.type === 'report') seen.state = m.state;"
    "  else if (m.type === 'optOutResult') seen.answers.push(m.result);"
    "  else if (m.type === 'autoconsentDone') seen.done = true;"
    "};"
    "return true; })()";

// True once the first look for a banner is over and nothing is being answered: no manager found,
// or its banner answered, or the look given up.
constexpr const char* kSettled =
    "(() => { const seen = window.__glimpsorConsent;"
    "if (!seen || seen.done) return true;"
    "if (seen.looking) return false;"
    "const state = seen.state; if (!state) return false;"
    "const busy = ['cmpDetected', 'openPopupDetected', 'runningOptOut', 'runningOptIn'];"
    "if (busy.includes(state.lifecycle)) return false;"
    "if (state.lifecycle === 'nothingDetected' || state.lifecycle === 'done') return true;"
    "return performance.getEntriesByName('findCmpStageEnd_generic').length > 0 &&"
    "  !(state.detectedCmps || []).length; })()";

// Where the content script makes its instance.
constexpr const char* kInstance = "const consent = new AutoConsent(window.autoconsentSendMessage";

// Starts another look with the instance of the content script, when there is one and no banner was
// answered yet; AwaitConsent's condition then holds once it is over.
constexpr const char* kLookAgain =
    "(() => { const seen = window.__glimpsorConsent;"
    "if (!seen || !seen.instance || seen.done) return false;"
    "seen.looking = true;"
    "Promise.resolve(seen.instance._start()).finally(() => { seen.looking = false; });"
    "return true; })()";

// How long a capture waits for a banner found to be answered: a manager whose banner never opens
// is looked at for a few seconds by the content script, and the picture does not wait for that.
constexpr auto kAnswerLimit = std::chrono::seconds(4);

void ReplaceOnce(std::string& text, const std::string& what, const std::string& with) {
  const auto at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
}

}  // namespace

Result<std::shared_ptr<const std::string>> ConsentProgram(const std::string& dir) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const std::string>> loaded;
  std::lock_guard lock(mu);
  if (auto it = loaded.find(dir); it != loaded.end()) return it->second;
  auto script = ReadTextFile(dir + "/" + kScript);
  if (!script) return Fail("the consent banner rules are not installed: " + script.Reason());
  auto rules = ReadTextFile(dir + "/" + kRules);
  if (!rules) return Fail("the consent banner rules are not installed: " + rules.Reason());
  const json parsed = json::parse(*rules, nullptr, false);
  if (!parsed.is_object()) return Fail("the consent banner rules in " + dir + " are not JSON");
  std::string bridge = kBridge;
  ReplaceOnce(bridge, "SETTINGS", Settings().dump());
  ReplaceOnce(bridge, "RULES", parsed.dump());
  // The content script runs only where the bridge was just set up; its instance is kept for a
  // second look (a content script in which it cannot be found gets none).
  std::string content = *script;
  ReplaceOnce(content, kInstance,
              std::string("const consent = window.__glimpsorConsent.instance = ") +
                  (kInstance + std::strlen("const consent = ")));
  auto program = std::make_shared<const std::string>("if (" + bridge + ") {\n" + content + "\n}");
  loaded.emplace(dir, program);
  return program;
}

Status Page::StartConsent(const core::Context& ctx, const std::string& program) {
  auto r = conn_->Call(ctx, session_id_, "Runtime.evaluate",
                       {{"expression", program}, {"returnByValue", true}});
  if (!r) return r.Failure();
  if (r->contains("exceptionDetails")) return Fail("the consent banner rules did not start");
  return Status();
}

Status Page::AwaitConsent(const core::Context& ctx, bool again) {
  auto [bounded, stop] = core::Context::WithTimeout(ctx, kAnswerLimit);
  Status s;
  if (again) {
    if (auto started = EvaluateBool(bounded, kLookAgain); !started) s = started.Failure();
  }
  if (s) s = WaitTrue(bounded, kSettled);
  stop();
  // A banner not answered in time is captured as it is; only the job's own end fails.
  if (!s && ctx.Done()) return Fail(ContextReason(ctx));
  return Status();
}

}  // namespace glimpsor::browser
