/*
 * Counts a browser in the pool's load figures from construction until End has closed it.
 */
#include "src/pool/internal/pool_browser.hpp"

#include <utility>

namespace glimpsor::pool {

PoolBrowser::PoolBrowser(LoadFigures& figures, OwnBrowser own)
    : figures_(figures), own_(std::move(own)) {
  figures_.AddBrowsers(1);
}

PoolBrowser::~PoolBrowser() {
  End();
}

void PoolBrowser::End() {
  // Later calls, the destructor's included, do nothing; a concurrent one blocks until the close is
  // done.
  std::call_once(ended_, [this] {
    own_.browser->Close();
    own_.release();
    figures_.AddBrowsers(-1);
  });
}

}  // namespace glimpsor::pool
