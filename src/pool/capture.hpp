// A capture job and how its requester learns the job's one result.
//
// A requester makes a Capture for a page address in its own context (NewCapture), registers the
// one handler of the job's result (Result().OnDone) and hands the job to the pool (pool.hpp). The
// worker that runs the job delivers exactly one result: the image, or the error the requester is
// answered with. The handler is called exactly once with it: at once, on the registering thread,
// when the result is already there, otherwise on the thread that delivers it. So a requester may
// register before or after handing the job over, and never has to wait on a thread: an
// asynchronous one resumes itself from the handler. The handler may outlive the requester (a
// requester that gave up, its context ended, is not waited for): it must hold only what stays
// valid, must not block and must not throw.
//
// A job that no worker will ever take (the last worker stopped) is delivered "no capture worker is
// running" by the pool; a job still queued when the pool is closed may never be delivered: the
// requester's context bounds its wait.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/core/context.hpp"
#include "src/errors/result.hpp"
#include "src/pool/picture.hpp"
#include "src/pool/request.hpp"

namespace glimpsor::pool {

// What a page must report before it is captured, and what is captured.
struct Probe {
  std::string expression;  // evaluated until it returns true; empty: no probe
  std::string selector;    // the element captured
};

// The probe for a page address: the first of "graph", "dashboard", "worksheet" found anywhere in
// it (case-sensitive) selects that application's flag and ".page-content"; otherwise no probe and
// "body".
Probe ChooseProbe(std::string_view url);

// One value delivered once and handed to one handler, exactly once, on whichever thread comes
// second: the delivering one, or the registering one when the value was already there. Safe to use
// from any threads; the handler runs without the completion's lock held.
template <class T>
class Completion {
 public:
  using Handler = std::function<void(T)>;

  Completion() = default;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // Delivers `value`. Only the first delivery counts: later ones are dropped and return false.
  bool Deliver(T value) {
    Handler handler;
    {
      std::lock_guard lock(mu_);
      if (delivered_) return false;
      delivered_ = true;
      if (!handler_) {
        value_.emplace(std::move(value));
        return true;
      }
      handler = std::move(handler_);
      handler_ = nullptr;
    }
    handler(std::move(value));
    return true;
  }

  // Registers the one handler of the value. Only the first registration counts: a later one, or
  // an empty handler, is refused (false) and never called.
  bool OnDone(Handler handler) {
    std::optional<T> value;
    {
      std::lock_guard lock(mu_);
      if (registered_ || !handler) return false;
      registered_ = true;
      if (!value_) {
        handler_ = std::move(handler);
        return true;
      }
      value.swap(value_);
    }
    handler(std::move(*value));
    return true;
  }

  // Whether the value was delivered (its handler may still be running).
  bool Delivered() const {
    std::lock_guard lock(mu_);
    return delivered_;
  }

 private:
  mutable std::mutex mu_;
  bool delivered_ = false;
  bool registered_ = false;
  std::optional<T> value_;  // delivered before a handler was registered
  Handler handler_;         // registered before the value was delivered
};

// Shared by jobs that stand for one capture, queued for different clients: the first of them
// that a worker takes runs, and the others are dropped unrun, never delivered. Set by whoever
// no longer needs any of them run.
using Claim = std::shared_ptr<std::atomic<bool>>;

// One capture job, shared by its requester and the worker that takes it.
class Capture {
 public:
  // `client` names who asked for the job (empty: nobody in particular); `claim`, when given, is
  // shared with the other jobs for the same capture.
  Capture(core::Context ctx, CaptureRequest request, std::string client = {}, Claim claim = {})
      : request_(std::move(request)),
        client_(std::move(client)),
        ctx_(std::move(ctx)),
        claim_(std::move(claim)) {}
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  const CaptureRequest& Request() const { return request_; }
  const std::string& Url() const { return request_.url; }
  const std::string& Client() const { return client_; }
  // The requester's context: the job runs in it (plus the capture time limit).
  const core::Context& Ctx() const { return ctx_; }
  // Whether the worker that took the job is to run it: always for a job without a claim, else
  // for the first job of its claim to be taken while nobody has set it.
  bool TakeClaim() { return !claim_ || !claim_->exchange(true); }

  // The job's one result: the image (in the request's format), or the error the requester is
  // answered with. The requester registers its handler here; the pool delivers.
  Completion<errors::Result<Picture>>& Result() { return result_; }

 private:
  const CaptureRequest request_;
  const std::string client_;
  const core::Context ctx_;
  const Claim claim_;
  Completion<errors::Result<Picture>> result_;
};

// A job for `request` in the requester's context `ctx`, asked for by `client`.
std::shared_ptr<Capture> NewCapture(core::Context ctx, CaptureRequest request,
                                    std::string client = {}, Claim claim = {});
// A job for the page at `url` with no options.
std::shared_ptr<Capture> NewCapture(core::Context ctx, std::string url);

}  // namespace glimpsor::pool
