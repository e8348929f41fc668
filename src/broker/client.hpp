// The service's side of the broker: builds and starts one Rill client from the environment,
// turns the client's events into log entries, and publishes messages for the logger and the
// tracer through the RillPublisher interface.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/context.hpp"
#include "lib/core/json.hpp"
#include "lib/rill/client.hpp"
#include "src/errors/error.hpp"
#include "src/logger/logger.hpp"

namespace glimpsor::broker {

class Client final : public logger::RillPublisher, public ::rill::Hooks {
 public:
  // Takes GLIMPSOR_RILL_HOST, _PORT (stored in 16 bits, higher bits dropped), _SENDER and _PASS
  // from the settings, creates a non-blocking Rill client with this adapter as its hooks, sets its
  // credentials and starts it. Returns nullptr (after logging why) when the credentials or the
  // start fail; an unreachable broker is not a failure, the client keeps trying in the background.
  //
  // `log` may be null. The adapter keeps only a weak reference to it: the logger holds the
  // adapter as its publisher, and a strong reference back would keep both alive for ever.
  static std::shared_ptr<Client> NewClient(const config::Settings& settings,
                                           const std::shared_ptr<logger::Logger>& log);

  // Stops the Rill client (Close).
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues one message; never waits and never fails (a full queue drops the message).
  void Pub(const core::Context& ctx, std::string_view exchange, std::string_view route,
           std::string payload) override;

  // Hooks of the Rill client.
  void AuthHook(::rill::Client& c, const ::rill::Err& err) override;
  void BindHook(::rill::Client&, const ::rill::BindReq&) override {}
  void DisconnectHook(::rill::Client&) override {}
  void ErrorLogHook(::rill::Client& c, const std::string& text, ::rill::ErrorKind kind) override;
  bool MessageHook(::rill::Client&, const ::rill::Message&) override { return true; }
  void StatusHook(::rill::Client&, const ::rill::StatusMap&) override {}
  void UnbindHook(::rill::Client&, const ::rill::UnbindReq&) override {}

  // Writes one ERROR entry about the broker connection, never published to the broker: the
  // message "rill: " + the formatted text, the data {"operation", "host", "port", "sender"}.
  template <class... A>
  void LogErrorf(std::string_view operation, errors::Err err, fmt::format_string<A...> f,
                 A&&... args) {
    LogError(operation, std::move(err), fmt::format(f, std::forward<A>(args)...));
  }

  // For shutdown: while a data connection to the broker is up, waits until the broker client's
  // queue is empty, or `ctx` ends; without one returns at once. Publishing stays open. `queued`:
  // messages still waiting at the end; `refused`: messages dropped since start because the queue
  // was full.
  struct Backlog {
    std::size_t queued = 0;
    std::uint64_t refused = 0;
  };
  Backlog Drain(const core::Context& ctx);

  // Stops the Rill client's background tasks and closes its connections. The service never
  // calls it (the adapter lives as long as the process); tests do.
  void Close();

  // What the adapter was configured with, and the Rill client underneath: for observation only
  // (the adapter's tests read them); the service publishes through Pub and the hooks.
  std::uint16_t Port() const { return port_; }
  const std::string& Host() const { return host_; }
  const std::string& Sender() const { return sender_; }
  ::rill::Client& Rill() { return *cli_; }

 private:
  Client(std::uint16_t port, std::string host, std::string sender,
         std::weak_ptr<logger::Logger> log);

  void LogError(std::string_view operation, errors::Err err, const std::string& message);
  core::Json Data(std::string_view operation) const;

  const std::uint16_t port_;
  const std::string host_;
  const std::string sender_;
  std::unique_ptr<::rill::Client> cli_;
  const core::Context ctx_;  // empty: the adapter's entries carry no trace id
  const std::weak_ptr<logger::Logger> log_;
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace glimpsor::broker
