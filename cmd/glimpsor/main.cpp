// The glimpsor process: exports its build identity, logs its start, builds the server and runs
// the lifecycle until a termination signal or a fatal serve error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cmd/glimpsor/build_info.hpp"
#include "cmd/glimpsor/lifecycle.hpp"
#include "src/logger/logger.hpp"
#include "src/server/assembly.hpp"
#include "src/server/server.hpp"

namespace glimpsor::cmd {
namespace {

// The HTTP server under the lifecycle contract.
class HTTPServer : public Server {
 public:
  explicit HTTPServer(std::shared_ptr<server::Server> s) : s_(std::move(s)) {}
  errors::Err Serve() override { return s_->Serve(); }
  void Shutdown(const core::Context& ctx) override { s_->Shutdown(ctx); }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<server::Server> s_;
};

void ServeCmd(const std::shared_ptr<logger::Logger>& log) {
  auto [srv, err] = server::Server::New(log, server::Assemble);
  if (err) {
    log->Write(core::Context(), logger::LvlError, err, {}, "unable to create server");
    return;
  }
  RunLifecycle(std::make_shared<HTTPServer>(srv), log);
}

}  // namespace
}  // namespace glimpsor::cmd

int main() {
  using namespace glimpsor;
  cmd::HoldTerminationSignals();
  // The process logger lives until the process ends: it is never destroyed.
  auto* holder = new std::shared_ptr<logger::Logger>(logger::Log::New());
  const std::shared_ptr<logger::Logger>& log = *holder;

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

  log->Write(core::Context(), logger::LvlInfo, nullptr, {}, "starting glimpsor...");
  log->Writef(core::Context(), logger::LvlInfo, nullptr, {}, "version: {}", cmd::Version);
  log->Writef(core::Context(), logger::LvlInfo, nullptr, {}, "commit id: {}", cmd::CommitID);
  log->Writef(core::Context(), logger::LvlInfo, nullptr, {}, "build time: {}", cmd::BuildTime);

  cmd::ServeCmd(log);

  // Background tasks (log publishers, span recorders, workers finishing a job) are not waited for.
  std::fflush(nullptr);
  std::_Exit(0);
}
