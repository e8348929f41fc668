// The glimpsor process: exports its build identity, logs its start, builds the server and runs
// the lifecycle until a termination signal or a fatal serve error. It exits with status 1 when the
// server cannot be built, 0 otherwise. `glimpsor sign …` prints a signed link instead (sign.hpp).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "cmd/glimpsor/allocator.hpp"
#include "cmd/glimpsor/build_info.hpp"
#include "cmd/glimpsor/lifecycle.hpp"
#include "cmd/glimpsor/sign.hpp"
#include "src/broker/client.hpp"
#include "src/config/config.hpp"
#include "src/logger/logger.hpp"
#include "src/server/assembly.hpp"
#include "src/server/server.hpp"
#include "src/stats/stats.hpp"

namespace glimpsor::cmd {
namespace {

// What was left behind by the flush at the end of a shutdown.
struct Leftovers {
  std::size_t log_entries = 0;       // queued for the broker, never published
  std::size_t broker_messages = 0;   // still in the broker client's queue
  std::uint64_t broker_refused = 0;  // dropped since start: the broker client's queue was full
  bool metrics_unfinished = false;   // the last trap submission did not end in time
};

// The HTTP server under the lifecycle contract. Its Shutdown drains: the server finishes the
// requests and captures in flight within GLIMPSOR_SHUTDOWN_TIMEOUT (the span recorder publishes
// what it holds when the telemetry closes), then the log and broker queues are flushed and the
// metrics submitted one last time when a trap is set, bounded by the same time again.
class HTTPServer : public Server {
 public:
  HTTPServer(std::shared_ptr<server::Server> s, std::shared_ptr<logger::Log> log)
      : s_(std::move(s)), log_(std::move(log)) {}
  const config::Settings& Settings() const { return s_->Settings(); }
  errors::Status Serve() override { return s_->Serve(); }
  void Close() override { s_->Close(); }

  void Shutdown(const core::Context& ctx) override {
    // Taken first: Shutdown forgets the telemetry.
    auto tel = s_->Tel();
    auto st = std::dynamic_pointer_cast<stats::Stats>(tel->Stats());
    auto rill = std::dynamic_pointer_cast<broker::Client>(s_->Rill());
    s_->Shutdown(ctx);
    Report(Flush(st, rill));
  }

 private:
  Leftovers Flush(const std::shared_ptr<stats::Stats>& st,
                  const std::shared_ptr<broker::Client>& rill) {
    auto limit = std::chrono::duration_cast<core::Clock::duration>(Settings().shutdown_timeout);
    auto deadline = core::Clock::now() + limit;
    auto [ctx, cancel] = core::Context::WithDeadline(core::Context::Background(), deadline);
    Leftovers left;

    // The last submission runs beside the queue flush. The registry bounds it only by its own
    // retries, so it runs on a thread of its own that is not waited for past the deadline.
    std::future<void> submitted;
    const std::string& url = Settings().stats_submission_url;
    if (st && st->All && !url.empty() && url != "none") {
      auto done = std::make_shared<std::promise<void>>();
      submitted = done->get_future();
      std::thread([st, done] {
        st->All->Flush();
        done->set_value();
      }).detach();
    }

    if (log_) left.log_entries = log_->Drain(ctx);
    if (rill) {
      broker::Client::Backlog b = rill->Drain(ctx);
      left.broker_messages = b.queued;
      left.broker_refused = b.refused;
    }
    if (submitted.valid()) {
      left.metrics_unfinished = submitted.wait_until(deadline) != std::future_status::ready;
    }
    cancel();
    return left;
  }

  // Written to the log file only: publishing has ended.
  void Report(const Leftovers& left) {
    if (!log_) return;
    core::Json data = core::Json::object();
    if (left.log_entries) data["log_entries"] = left.log_entries;
    if (left.broker_messages) data["broker_messages"] = left.broker_messages;
    if (left.broker_refused) data["broker_refused"] = left.broker_refused;
    if (left.metrics_unfinished) data["metrics_submission"] = "unfinished";
    if (data.empty()) {
      log_->Info("shutdown complete, nothing dropped");
    } else {
      log_->Info("shutdown complete, dropped queued work", data);
    }
  }

  std::shared_ptr<server::Server> s_;
  std::shared_ptr<logger::Log> log_;
};

// Builds the server and runs the lifecycle; false when the server could not be built (a setting
// it refuses, such as access tokens that give no token), which was logged.
bool ServeCmd(const config::Settings& settings, const std::shared_ptr<logger::Log>& log) {
  auto made = server::Server::New(settings, log, server::Assemble);
  if (!made) {
    log->Error(made.Failure(), "unable to create server");
    return false;
  }
  RunLifecycle(std::make_shared<HTTPServer>(*std::move(made), log), log);
  return true;
}

}  // namespace
}  // namespace glimpsor::cmd

int main(int argc, char** argv) {
  using namespace glimpsor;
  // Before anything is allocated; false only under another allocator, which keeps its own policy.
  (void)cmd::FixAllocatorThresholds();
  // `glimpsor sign …` prints a signed link and ends; any other command line serves.
  if (argc > 1 && std::strcmp(argv[1], "sign") == 0) return cmd::SignCmd(argc - 2, argv + 2);
  cmd::HoldTerminationSignals();
  // Every setting is read here, once, before any thread starts.
  const config::Settings settings = config::Load();
  // The process logger lives until the process ends: it is never destroyed.
  auto* holder = new std::shared_ptr<logger::Log>(logger::Log::New(settings));
  const std::shared_ptr<logger::Log>& log = *holder;

  const std::pair<const char*, const char*> identity[] = {
      {"GLIMPSOR_VERSION", cmd::Version},
      {"GLIMPSOR_COMMIT_ID", cmd::CommitID},
      {"GLIMPSOR_BUILD_TIME", cmd::BuildTime},
  };
  for (const auto& [name, value] : identity) {
    if (setenv(name, value, 1) != 0) {
      log->Write(core::Context(), logger::LvlError, errors::Plain(std::strerror(errno)), {},
                 "unable to set environment variable: ", name);
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }

  log->Info("starting glimpsor...");
  log->Printf("version: {}", cmd::Version);
  log->Printf("commit id: {}", cmd::CommitID);
  log->Printf("build time: {}", cmd::BuildTime);

  const bool built = cmd::ServeCmd(settings, log);

  // After a signal the queues were flushed above, and what could not be was logged; background
  // tasks still running (a browser being ended, a late submission) are not waited for. A server
  // that could not be built is a failed start: a supervisor must not take it for a clean stop.
  std::fflush(nullptr);
  std::_Exit(built ? 0 : 1);
}
