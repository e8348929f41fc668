// How the pool launches browsers: the options of every launch (the warm modes' switches, the
// filtering proxy while the target rule restricts anything, and the marked user agent of
// mark.hpp) and the launch of a worker's own browser within its time limit.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/core/chan.hpp"
#include "lib/core/context.hpp"
#include "src/browser/browser.hpp"
#include "src/config/config.hpp"
#include "src/errors/result.hpp"
#include "src/logger/logger.hpp"

namespace glimpsor::target {
class Proxy;
}

namespace glimpsor::pool {

class Observer;

// The worker's own browser must be up within this, like an image request.
inline constexpr auto kLaunchLimit = std::chrono::seconds(20);

// A browser that lives until `release` is called (or the browser is closed).
struct OwnBrowser {
  std::unique_ptr<browser::Browser> browser;
  core::CancelFunc release;  // ends the browser's context
};

class Launcher {
 public:
  // `log` and `observer` may be null; all three must outlive the launcher.
  Launcher(const config::Settings& settings, logger::Logger* log, Observer* observer);
  ~Launcher();  // closes the proxy, if one was started
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // The options of a browser the pool launches (`warm`: a worker's browser in a warm mode). When
  // the target rule restricts anything, the browser connects only through the pool's target
  // proxy, started by the first launch that needs it. The browser sends its default user agent
  // with this process's mark (MarkedUserAgent): that default is learnt once per executable, from
  // a browser launched (with the same options, within kLaunchLimit) only to be asked for it, and
  // the launches that need it meanwhile wait for that answer. Fails when the proxy cannot start or
  // that browser cannot be launched or asked (the next call tries again), or when `abort` ends
  // first.
  errors::Result<browser::LaunchOptions> OptionsFor(const core::Context& abort,
                                                    std::string executable, bool warm);
  // The options of a browser-mode job's fresh browser, launched for the job or ahead of it (a
  // standby browser): the executable found on the search path, the default switches.
  errors::Result<browser::LaunchOptions> FreshOptions(const core::Context& abort);

  // Closes the proxy, once no browser of the pool is left to connect through it. Idempotent.
  void Close();

 private:
  // Makes a browser with `options` connect through the target proxy (started now if need be)
  // while the target rule restricts anything.
  errors::Status AddProxy(browser::LaunchOptions& options);
  // The default user agent of `options.executable`, learnt as OptionsFor says.
  errors::Result<std::string> DefaultUserAgent(const core::Context& abort,
                                               const browser::LaunchOptions& options);

  const config::Settings& settings_;
  logger::Logger* const log_;
  Observer* const observer_;
  std::mutex mu_;
  std::unique_ptr<target::Proxy> proxy_;
  std::map<std::string, std::string> user_agents_;  // by executable
  // The right to learn a user agent, one caller at a time: it holds the one token.
  core::Chan<char> learning_{1};
};

// Launches a browser that lives until the caller releases it: its context is its own, not the
// worker's, so that a job running in it outlives the pool's Close. The launch itself must finish
// within kLaunchLimit and is abandoned when `abort` ends.
errors::Result<OwnBrowser> LaunchWithin(const core::Context& abort,
                                        const browser::LaunchOptions& options);

}  // namespace glimpsor::pool
