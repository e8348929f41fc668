// Server construction and the lifecycle: what is started by Serve and stopped by Close and
// Shutdown, in which order.
#include "src/server/server.hpp"

#include "src/pool/pool.hpp"
#include "src/server/access_tokens.hpp"
#include "src/server/capture_load.hpp"
#include "src/server/respond.hpp"
#include "src/server/routes.hpp"
#include "src/server/signing.hpp"
#include "src/server/transport.hpp"

namespace glimpsor::server {
namespace {

// Closes the pool and gives its workers a bounded time to stop: each ends its own browser and
// removes the browser's profile directory, which would be left behind if the process ended first.
// Requests were ended before, so a job in progress stops at its next browser operation.
void ClosePool(const std::shared_ptr<pool::Pool>& p) {
  if (!p) return;
  p->Close();
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kWorkerStopWait);
  p->Wait(ctx);
  cancel();
}

}  // namespace

Server::Server(config::Settings settings, std::shared_ptr<logger::Logger> log,
               std::shared_ptr<const AccessTokens> tokens,
               std::shared_ptr<const SigningKeys> signing)
    : Service(std::move(settings), std::move(log), nullptr, std::move(tokens), std::move(signing)),
      transport_(std::make_unique<Transport>(Settings(), Log())) {}

Server::~Server() = default;

errors::Result<std::shared_ptr<Server>> Server::New(config::Settings settings,
                                                    const std::shared_ptr<logger::Logger>& log,
                                                    const Assembler& assemble) {
  if (!log) return errors::New(errors::ErrLog, "invalid logger");
  // First, before anything is started: a token setting that gives no token stops the service
  // from being built at all, rather than letting it run open.
  auto tokens = AccessTokens::New(settings.api_tokens, log);
  if (!tokens) return tokens.Failure();
  auto signing = SigningKeys::New(settings.signing_keys, log);
  if (!signing) return signing.Failure();
  std::shared_ptr<Server> s(
      new Server(std::move(settings), log, *std::move(tokens), *std::move(signing)));
  if (assemble) {
    errors::Result<Assembly> parts = assemble(s->Settings(), log);
    if (!parts) return parts.Failure();
    s->rill_ = std::move(parts->rill);
    s->SetTel(std::move(parts->tel));
  }
  return s;
}

errors::Status Server::Serve() {
  if (Draining() || served_.exchange(true)) return {};
  // The chains are built here, once: the logger and telemetry they depend on are fixed by now.
  router_ = std::make_unique<Router>(*this);
  auto p = pool::New(Settings(), Log(), NewCaptureMetrics(Tel()));
  if (!AdoptPool(p)) {
    p->Close();  // stopped meanwhile
    return {};
  }
  Transport::Hooks hooks;
  hooks.handle = [r = router_.get()](ResponseWriter& w, Request req) {
    return r->Handle(w, std::move(req));
  };
  hooks.refuse_body = [this](ResponseWriter& w, const Request& r) { RefuseBody(*this, w, r); };
  hooks.body_limit = [this](const std::string& method, const std::string& path) {
    return BodyLimit(Settings(), method, path);
  };
  hooks.dropped = [this](const std::string& kind) {
    auto tel = Tel();
    if (auto rec = tel->Stats()) rec->Increment(tel->Metric("connections_closed", kind, "server"));
  };
  return transport_->Serve(std::move(hooks));
}

void Server::Release(const std::shared_ptr<pool::Pool>& p) {
  ClosePool(p);
  TakeTel()->Close();
}

void Server::Close() {
  const auto& log = Log();
  if (log) log->Info("server closing");
  std::shared_ptr<pool::Pool> p = BeginStop();
  transport_->Close();
  Release(p);
}

void Server::Shutdown(const core::Context& ctx) {
  const auto& log = Log();
  if (log) log->Write(ctx, logger::LvlInfo, nullptr, {}, "server shutting down");
  auto [dctx, cancel] = core::Context::WithTimeout(
      ctx, std::chrono::duration_cast<core::Clock::duration>(Settings().shutdown_timeout));
  std::shared_ptr<pool::Pool> p = BeginStop();
  // Requests in flight finish (their connections then close); idle connections are already
  // being closed. Nothing that requests need is held during the wait.
  transport_->StopAccepting();
  if (!transport_->Drain(dctx)) {
    auto err = errors::Context(dctx);
    if (log) {
      log->Write(dctx, logger::LvlError,
                 err ? errors::Share(*err) : errors::Plain("context deadline exceeded"), {},
                 "error during server shutdown");
    }
  }
  // Whatever is still running is stopped now.
  transport_->Close();
  Release(p);
  cancel();
}

}  // namespace glimpsor::server
