// Resolver: name lookups that run side by side and never outlast their bound.
//
// One Resolver holds one c-ares channel and one thread that drives it. The channel reads the
// system's resolver configuration (/etc/resolv.conf, RES_OPTIONS, LOCALDOMAIN) when the resolver
// starts, and answers from the hosts file (/etc/hosts) before it asks a name server, as the
// system resolver does. A lookup asks for IPv4 and IPv6 addresses (A and AAAA) at once; any
// number of lookups are in flight together, so a name whose server never answers delays nothing
// but its own lookup.
//
// Every lookup is bound: by a deadline (the awaitable form), by a core::Context (the blocking
// form), and in any case by the channel's own time-outs and tries from the configuration. A lookup
// that fails, passes its bound, is cancelled or is still running when the resolver closes ends
// with an error and no address; each lookup ends exactly once. When a lookup ends before the name
// server answers, the query itself runs on inside the channel until its own time-out, and its
// answer is dropped.
//
// The awaitable form resumes the coroutine on its own executor. It honours the cancellation slot
// bound to the operation (asio's per-operation cancellation: `||` of awaitable_operators,
// bind_cancellation_slot): a cancelled lookup ends at once. When the execution context the
// coroutine runs on is shut down (its io_context destroyed) while a lookup is in flight, the
// waiting coroutine is destroyed with the context, as with asio's own operations, and the answer is
// dropped.
//
// Close ends every lookup in flight, waits for the thread (which never blocks for longer than the
// next time-out or wake-up), and is idempotent. The process-wide resolver (Shared) starts on first
// use and is never closed: it serves every part of the process until it exits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/context.hpp"
#include "src/errors/error.hpp"
#include "src/errors/result.hpp"

namespace glimpsor::target {

// What one lookup found: its addresses (IPv4 and IPv6, each once, never none), or why it found
// none.
using Lookup = errors::Result<std::vector<boost::asio::ip::address>>;

class Resolver {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts a resolver with the system's configuration. Fails when the channel or its thread
  // cannot be had; a started resolver is never null.
  static errors::Result<std::unique_ptr<Resolver>> Start();

  // The process-wide resolver. A resolver that could not start answers every lookup with the
  // reason at once.
  static Resolver& Shared();

  ~Resolver();  // Close()
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Looks `name` up until `deadline`. Resumes on the calling coroutine's executor.
  boost::asio::awaitable<Lookup> Resolve(std::string name, Clock::time_point deadline);

  // Looks `name` up and blocks until the lookup ends or `ctx` ends (which ends the lookup).
  Lookup Resolve(const core::Context& ctx, std::string name);

  // Ends every lookup in flight with an error and stops the thread. Idempotent.
  void Close();

  struct Impl;  // the channel, its thread and the lookups in flight (resolver.cpp)

 private:
  explicit Resolver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace glimpsor::target
