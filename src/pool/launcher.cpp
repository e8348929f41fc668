#include "src/pool/internal/launcher.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "src/pool/mark.hpp"
#include "src/pool/pool.hpp"
#include "src/target/proxy.hpp"
#include "src/target/target.hpp"

namespace glimpsor::pool {

namespace {

// Switches of the warm modes' worker browsers that keep what no capture needs from starting:
// - services: the on-device model service, optimisation hints, component updates, media routing;
// - the back-forward cache and the proactive browsing-instance swap: a page navigated away from is
//   not kept alive, and the page mode's reused page stays in its renderer process between jobs
//   instead of paying a new one per job (about half of that mode's CPU per capture);
// - the omnibox popup pages every new window loads in renderers of their own, and the spare
//   renderer kept ready beside each page (the process limit): each browser context of the context
//   mode starts one renderer instead of four, about half of that mode's CPU per capture. Processes
//   are never shared between browser contexts, whatever the limit.
const std::vector<std::string>& WarmSwitches() {
  static const std::vector<std::string> kSwitches = {
      "--disable-component-update",
      "--disable-features=OptimizationGuideModelDownloading,OptimizationHintsFetching,"
      "OptimizationTargetPrediction,OptimizationHints,OnDeviceModelService,MediaRouter,"
      "DialMediaRouteProvider,AutofillServerCommunication,CertificateTransparencyComponentUpdater,"
      "BackForwardCache,ProactivelySwapBrowsingInstance,WebUIOmniboxPopup,WebUIOmniboxAimPopup,"
      "WebUIOmniboxFullPopup",
      "--no-service-autorun",
      "--renderer-process-limit=1",
  };
  return kSwitches;
}

}  // namespace

Launcher::Launcher(const config::Settings& settings, logger::Logger* log, Observer* observer)
    : settings_(settings), log_(log), observer_(observer) {
  learning_.TrySend('t');
}

Launcher::~Launcher() = default;

errors::Result<browser::LaunchOptions> Launcher::OptionsFor(const core::Context& abort,
                                                            std::string executable, bool warm) {
  browser::LaunchOptions options;
  options.executable = std::move(executable);
  if (warm) options.extra_switches = WarmSwitches();
  options.search_path = settings_.search_path;
  if (errors::Status s = AddProxy(options); !s) return s.Failure();
  auto user_agent = DefaultUserAgent(abort, options);
  if (!user_agent) return user_agent.Failure();
  options.extra_switches.push_back("--user-agent=" + MarkedUserAgent(*user_agent));
  return options;
}

errors::Status Launcher::AddProxy(browser::LaunchOptions& options) {
  const target::Rule rule = target::CurrentRule(settings_);
  if (!target::Applies(rule)) return {};
  std::lock_guard lock(mu_);
  if (!proxy_) {
    target::Proxy::Options po;
    po.idle_limit =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings_.chromium_timeout);
    po.rule = [settings = settings_] { return target::CurrentRule(settings); };
    po.refused = [this](const std::string& host, std::uint16_t port) {
      if (log_) {
        log_->Write(core::Context::Background(), logger::LvlDebug, nullptr,
                    core::Json{{"host", host}, {"port", port}}, "target connection refused");
      }
      if (observer_) observer_->ConnectionRefused();
    };
    errors::Result<std::unique_ptr<target::Proxy>> started = target::Proxy::Start(std::move(po));
    if (!started) return started.Failure();
    proxy_ = std::move(*started);
  }
  auto sw = target::BrowserSwitches(rule, proxy_->Port());
  options.extra_switches.insert(options.extra_switches.end(), sw.begin(), sw.end());
  return {};
}

errors::Result<std::string> Launcher::DefaultUserAgent(const core::Context& abort,
                                                       const browser::LaunchOptions& options) {
  // An executable left to the driver to find is the one it finds.
  const std::string executable = options.executable.empty()
                                     ? browser::FindExecutable(options.search_path)
                                     : options.executable;
  auto known = [&]() -> std::optional<std::string> {
    std::lock_guard lock(mu_);
    auto it = user_agents_.find(executable);
    if (it == user_agents_.end()) return std::nullopt;
    return it->second;
  };
  if (auto ua = known()) return *ua;
  // One caller learns it; the others wait for the token and then find the answer.
  if (!learning_.Recv(abort)) return errors::Plain("the launch was abandoned");
  struct GiveBack {
    core::Chan<char>& token;
    ~GiveBack() { token.TrySend('t'); }
  } give_back{learning_};
  if (auto ua = known()) return *ua;
  auto probe = LaunchWithin(abort, options);
  if (!probe) return probe.Failure();
  auto [ask, stop] = core::Context::WithTimeout(abort, kLaunchLimit);
  errors::Result<std::string> ua = probe->browser->UserAgent(ask);
  stop();
  probe->browser->Close();
  probe->release();
  if (!ua) return errors::Plain("unable to learn the browser's user agent: " + ua.Reason());
  std::lock_guard lock(mu_);
  user_agents_[executable] = *ua;
  return *ua;
}

errors::Result<browser::LaunchOptions> Launcher::FreshOptions(const core::Context& abort) {
  return OptionsFor(abort, browser::FindExecutable(settings_.search_path), false);
}

void Launcher::Close() {
  std::lock_guard lock(mu_);
  if (proxy_) proxy_->Close();
}

errors::Result<OwnBrowser> LaunchWithin(const core::Context& abort,
                                        const browser::LaunchOptions& options) {
  auto [bctx, cancel] = core::Context::WithCancel(core::Context::Background());
  auto [limit, stop_limit] = core::Context::WithTimeout(abort, kLaunchLimit);
  auto reg = limit.OnDone([cancel = cancel] { cancel(); });
  auto launched = browser::Browser::Launch(bctx, options);
  limit.Unregister(reg);
  const bool timed_out = limit.End() == core::End::DeadlineExceeded && !abort.Done();
  stop_limit();
  if (launched && bctx.Done()) {
    // Abandoned just as it came up.
    (*launched)->Close();
    return errors::Plain("the launch was abandoned");
  }
  if (!launched) {
    cancel();
    if (timed_out) return errors::Plain("chromium did not start within 20s: " + launched.Reason());
    return launched.Failure();
  }
  return OwnBrowser{std::move(*launched), cancel};
}

}  // namespace glimpsor::pool
