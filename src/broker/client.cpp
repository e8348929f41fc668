#include "src/broker/client.hpp"

#include "src/config/config.hpp"

namespace glimpsor::broker {

Client::Client(std::uint16_t port, std::string host, std::string sender,
               std::weak_ptr<logger::Logger> log)
    : port_(port),
      host_(std::move(host)),
      sender_(std::move(sender)),
      cli_(::rill::Client::NewClient()),
      log_(std::move(log)) {}

Client::~Client() {
  Close();
}

std::shared_ptr<Client> Client::NewClient(const config::Settings& settings,
                                          const std::shared_ptr<logger::Logger>& log) {
  // The port setting is a 64-bit number; only its low 16 bits name a port (70000 gives 4464).
  const auto port = static_cast<std::uint16_t>(settings.rill_port);
  std::shared_ptr<Client> c(new Client(port, settings.rill_host, settings.rill_sender, log));
  c->cli_->SetNonBlocking(true);
  c->cli_->SetHooks(c.get());

  // The password goes to the Rill client only; it is never part of an entry.
  if (::rill::Err err = c->cli_->Creds(c->host_, c->port_, c->sender_, settings.rill_pass)) {
    if (log) {
      log->Write(c->ctx_, logger::LvlError, errors::Plain(*err), c->Data("rill"),
                 "unable to set rill client credentials");
    }
    return nullptr;
  }
  if (::rill::Err err = c->cli_->Connect()) {
    if (log) {
      log->Write(c->ctx_, logger::LvlError, errors::Plain(*err), c->Data("rill"),
                 "unable to connect to rill server");
    }
    return nullptr;
  }
  return c;
}

void Client::Close() {
  if (cli_) cli_->Close();
}

void Client::Pub(const core::Context&, std::string_view exchange, std::string_view route,
                 std::string payload) {
  // A message refused because the queue is full is dropped; only counted, for the shutdown report.
  if (!cli_->Publish(::rill::NewMessage(exchange, route, payload))) refused_.fetch_add(1);
}

Client::Backlog Client::Drain(const core::Context& ctx) {
  using namespace std::chrono_literals;
  // Only a data connection that is up can empty the queue: without one (a broker that is down,
  // unreachable or refusing the login) there is nothing to wait for.
  while (cli_->Queued() > 0 && cli_->DataReady()) {
    if (ctx.WaitFor(10ms)) break;
  }
  // The sender takes the last message off the queue before it writes it: give that write a moment.
  if (cli_->Queued() == 0 && cli_->DataReady()) ctx.WaitFor(100ms);
  return {cli_->Queued(), refused_.load()};
}

void Client::AuthHook(::rill::Client&, const ::rill::Err& err) {
  if (!err) return;
  LogErrorf("AuthHook", errors::Share(errors::Wrap(errors::Plain(*err), errors::ErrRill, *err)),
            "unable to authenticate with rill");
}

void Client::ErrorLogHook(::rill::Client&, const std::string& text, ::rill::ErrorKind kind) {
  // A broker that is not running leaves no trace in the log.
  if (kind == ::rill::ErrorKind::Refused) return;
  LogErrorf("ErrorLogHook", errors::Share(errors::New(errors::ErrRill, text)),
            "error received from rill");
}

core::Json Client::Data(std::string_view operation) const {
  return core::Json{
      {"operation", operation}, {"host", host_}, {"port", port_}, {"sender", sender_}};
}

void Client::LogError(std::string_view operation, errors::Err err, const std::string& message) {
  std::shared_ptr<logger::Logger> log = log_.lock();
  if (!log) return;
  log->WriteNoRillf(ctx_, logger::LvlError, std::move(err), Data(operation), "rill: {}", message);
}

}  // namespace glimpsor::broker
