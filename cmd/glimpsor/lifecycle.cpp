#include "cmd/glimpsor/lifecycle.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <thread>

#include "lib/core/chan.hpp"
#include "lib/core/signals.hpp"

namespace glimpsor::cmd {
namespace {

struct Event {
  enum Kind { Signal, Failed, Ended } kind;
  errors::Err err;
};

}  // namespace

void HoldTerminationSignals() {
  core::BlockTerminationSignals();
}

errors::Status Serve(const std::shared_ptr<Server>& srv, std::chrono::nanoseconds delay) {
  // The serve task's report and the signal share one queue; each side sends at most twice, so a
  // send never waits. The queue outlives this call for the serve task's sake.
  auto events = std::make_shared<core::Chan<Event>>(4);

  // Subscribe first, so a signal that arrives during the delay is seen.
  boost::asio::io_context sigio;
  boost::asio::signal_set sigs(sigio);
  for (int sig : core::kTerminationSignals)
    sigs.add(sig);
  sigs.async_wait([events](const boost::system::error_code& ec, int) {
    if (!ec) events->TrySend(Event{Event::Signal, nullptr});
  });
  std::thread sigthread([&sigio] {
    core::UnblockTerminationSignals();
    sigio.run();
  });

  auto [stop, cancel_stop] = core::Context::WithCancel(core::Context::Background());
  std::thread([srv, events, stop = stop, delay] {
    core::UnblockTerminationSignals();
    if (!stop.WaitFor(std::chrono::duration_cast<core::Clock::duration>(delay))) {
      if (errors::Status served = srv->Serve(); !served)
        events->TrySend(Event{Event::Failed, served.Failure()});
    }
    events->TrySend(Event{Event::Ended, nullptr});
  }).detach();

  errors::Status result;
  std::optional<Event> ev = events->Recv(core::Context::Background());
  if (ev && ev->kind == Event::Signal) {
    srv->Shutdown(core::Context::Background());
  } else if (ev && ev->kind == Event::Failed) {
    srv->Close();
    result = ev->err;
  }

  cancel_stop();
  boost::system::error_code ignored;
  sigs.cancel(ignored);
  sigs.clear(ignored);
  sigio.stop();
  sigthread.join();
  events->Close();
  return result;
}

void RunLifecycle(const std::shared_ptr<Server>& srv, const std::shared_ptr<logger::Logger>& log,
                  std::chrono::nanoseconds delay) {
  std::thread task([&] {
    if (!srv) return;
    const errors::Err err = Serve(srv, delay).Failure();
    if (!err || !log) return;
    if (errors::Is<errors::AddressInUseError>(err)) {
      log->Warn(nullptr, "service is already listening");
    } else {
      log->Error(err, "server error");
    }
  });
  task.join();
}

}  // namespace glimpsor::cmd
