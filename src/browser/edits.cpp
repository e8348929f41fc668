// Page edits: style added to the document, a script run in it, a click on one of its elements.
// Each lives in the current document only: the next navigation (the blank page a reused page is
// cleared to, included) drops it, so nothing is left to undo.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/browser/browser.hpp"
#include "src/browser/internal/devtools.hpp"

namespace glimpsor::browser {

using json = nlohmann::json;

namespace {

// Adds one <style> element: the caller's sheet, then one rule per selector. Each selector is
// first parsed as a selector list on its own, and each rule inserted alone, so that a selector
// cannot close its rule and start another one. Answers "" or the selector refused. The sheet's
// imports load as the page's own requests do.
constexpr const char* kAddStyle =
    "((a) => {"
    "for (const s of a.hide.concat(a.remove)) {"
    "  try { document.querySelector(s); } catch (e) { return s; } }"
    "const el = document.createElement('style');"
    "el.textContent = a.css;"
    "(document.head || document.documentElement).appendChild(el);"
    "const sheet = el.sheet;"
    "const add = (s, rule) => { sheet.insertRule(s + '{' + rule + '}', sheet.cssRules.length); };"
    "for (const s of a.hide) { try { add(s, 'visibility:hidden!important'); } catch (e) { return "
    "s; } }"
    "for (const s of a.remove) { try { add(s, 'display:none!important'); } catch (e) { return s; } "
    "}"
    "return ''; })";

// The centre of the first element matching the selector once scrolled into view, in the
// viewport's CSS pixels; null when there is none.
constexpr const char* kClickPoint =
    "((s) => { const e = document.querySelector(s); if (!e) return null;"
    "e.scrollIntoView({block: 'center', inline: 'center'});"
    "const r = e.getBoundingClientRect();"
    "return [r.left + r.width / 2, r.top + r.height / 2]; })";

// A script is terminated this long before the job's time limit, so that the renderer is free
// again when the job fails.
constexpr auto kScriptMargin = std::chrono::milliseconds(250);

// `text` between single quotes.
std::string Quoted(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  out.append(text);
  out.push_back('\'');
  return out;
}

// The first line of what an exception says.
std::string ExceptionMessage(const json& details) {
  std::string text;
  if (details.contains("exception") && details["exception"].is_object()) {
    const json& ex = details["exception"];
    if (ex.contains("description") && ex["description"].is_string()) {
      text = ex["description"].get<std::string>();
    } else if (ex.contains("value")) {
      text = ex["value"].is_string() ? ex["value"].get<std::string>() : ex["value"].dump();
    }
  }
  if (text.empty() && details.contains("text") && details["text"].is_string()) {
    text = details["text"].get<std::string>();
  }
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text.empty() ? "exception" : text;
}

}  // namespace

Status Page::AddStyle(const core::Context& ctx, const std::string& css,
                      const std::vector<std::string>& hide,
                      const std::vector<std::string>& remove) {
  const json args = {{"css", css}, {"hide", hide}, {"remove", remove}};
  auto r = conn_->Call(
      ctx, session_id_, "Runtime.evaluate",
      {{"expression", std::string(kAddStyle) + "(" + args.dump() + ")"}, {"returnByValue", true}});
  if (!r) return r.Failure();
  const json& v = r->value("result", json::object()).value("value", json());
  if (!v.is_string()) return Fail("could not add the style sheet");
  if (const auto& refused = v.get_ref<const std::string&>(); !refused.empty()) {
    return Fail(Quoted(refused) + " is not a valid selector");
  }
  return Status();
}

Status Page::Click(const core::Context& ctx, const std::string& selector) {
  if (Status s = WaitVisible(ctx, selector); !s) return s;
  auto r =
      conn_->Call(ctx, session_id_, "Runtime.evaluate",
                  {{"expression", std::string(kClickPoint) + "(" + json(selector).dump() + ")"},
                   {"returnByValue", true}});
  if (!r) return r.Failure();
  const json& v = r->value("result", json::object()).value("value", json());
  if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number()) {
    return Fail(Quoted(selector) + " is gone before it could be clicked");
  }
  const double x = v[0].get<double>();
  const double y = v[1].get<double>();
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    json params = {{"type", type}, {"x", x}, {"y", y}};
    if (std::string(type) != "mouseMoved") {
      params["button"] = "left";
      params["clickCount"] = 1;
    }
    if (auto d = conn_->Call(ctx, session_id_, "Input.dispatchMouseEvent", params); !d) {
      return d.Failure();
    }
  }
  return Status();
}

Status Page::RunScript(const core::Context& ctx, const std::string& script) {
  json params = {{"expression", script}, {"awaitPromise", true}, {"returnByValue", false}};
  if (auto end = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *end - core::Clock::now() - kScriptMargin);
    params["timeout"] = std::max<std::int64_t>(1, left.count());
  }
  auto r = conn_->Call(ctx, session_id_, "Runtime.evaluate", params);
  // A script the browser terminated fails the command itself, or answers with an exception.
  const auto end = ctx.Deadline();
  const bool timed_out = end && core::Clock::now() + kScriptMargin >= *end;
  if (!r) return timed_out ? Fail("the script ran until the capture's time limit") : r.Failure();
  auto details = r->find("exceptionDetails");
  if (details == r->end() || !details->is_object()) return Status();
  if (timed_out) return Fail("the script ran until the capture's time limit");
  return Fail(ExceptionMessage(*details));
}

}  // namespace glimpsor::browser
