// Where the pool's browsers come from: the launcher (the options of every launch, the target
// proxy), the browser mode's standby browsers and the hosts of the browsers the context mode's
// workers share. Every browser they bring up is a PoolBrowser (pool_browser.hpp), which counts it
// in the pool's figures until it ends. Made and destroyed with the pool's Shared; the workers and
// the standby keeper use it from their threads until the pool has joined them.
#pragma once

#include <memory>

#include "src/pool/internal/host.hpp"
#include "src/pool/internal/launcher.hpp"

namespace glimpsor::pool {

class Standby;
struct Shared;

struct Browsers {
  // Uses `shared`'s settings, log, observer and figures, which must be made before it.
  explicit Browsers(Shared& shared);
  ~Browsers();
  Browsers(const Browsers&) = delete;
  Browsers& operator=(const Browsers&) = delete;

  Launcher launcher;  // declared first: what follows launches through it
  // The browser mode's standby browsers (standby.hpp); null in the other modes, and when
  // GLIMPSOR_CHROMIUM_STANDBY or the worker count is 0.
  const std::unique_ptr<Standby> standby;
  // The browsers of the workers whose mode shares one (Mode::SharesBrowser).
  SharedHosts shared_hosts;
};

}  // namespace glimpsor::pool
