// Hooks that record every event of a client, for tests to wait on and inspect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/rill/client.hpp"

namespace rill_test {

struct Event {
  std::string kind;  // "auth", "bind", "disconnect", "error", "message", "status", "unbind"
  std::string text;  // auth: the error or "ok"; error: the text; others: a summary
  std::chrono::steady_clock::time_point at;
};

class RecordingHooks : public rill::Hooks {
 public:
  void AuthHook(rill::Client&, const rill::Err& err) override { Add("auth", err ? *err : "ok"); }
  void BindHook(rill::Client&, const rill::BindReq& r) override {
    Add("bind", r.exchange + " " + std::to_string(r.out_route_id));
  }
  void DisconnectHook(rill::Client&) override { Add("disconnect", ""); }
  void ErrorLogHook(rill::Client&, const std::string& text, rill::ErrorKind kind) override {
    Add(kind == rill::ErrorKind::Refused ? "refused" : "error", text);
  }
  bool MessageHook(rill::Client&, const rill::Message& m) override {
    std::string hops;
    for (auto h : m.hops)
      hops.append(" ").append(std::to_string(h));
    Add("message", m.exchange.String() + " " + m.route.String() + " " + m.sender.String() + " " +
                       std::string(m.payload.begin(), m.payload.end()) + hops);
    return true;
  }
  void StatusHook(rill::Client&, const rill::StatusMap& s) override {
    std::string text;
    for (const auto& [k, v] : s)
      text += k + "=" + std::to_string(v) + ";";
    Add("status", text);
  }
  void UnbindHook(rill::Client&, const rill::UnbindReq& r) override {
    Add("unbind", r.exchange + " " + std::to_string(r.out_success));
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Texts(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.kind == kind) out.push_back(e.text);
    }
    return out;
  }
  std::size_t Count(const std::string& kind, const std::string& text) const {
    std::size_t n = 0;
    for (const auto& e : Events())
      n += (e.kind == kind && e.text == text) ? 1 : 0;
    return n;
  }
  // Waits until `kind` with exactly `text` has been seen `n` times.
  bool WaitFor(const std::string& kind, const std::string& text, std::size_t n,
               std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return Count(kind, text) >= n; }, timeout);
  }
  // Polls `pred` after every event and at least every 20 ms until it holds or `timeout` passes.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (pred()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

 private:
  void Add(std::string kind, std::string text) {
    std::lock_guard lock(mu_);
    events_.push_back({std::move(kind), std::move(text), std::chrono::steady_clock::now()});
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace rill_test
