#include "src/pool/internal/mode.hpp"

#include "src/pool/internal/shared.hpp"

namespace glimpsor::pool {

// Each defined in the mode's own file.
std::unique_ptr<Mode> NewBrowserMode(Shared& shared);
std::unique_ptr<Mode> NewContextMode(Shared& shared);
std::unique_ptr<Mode> NewPageMode(Shared& shared);

namespace {

struct ModeRow {
  config::CaptureMode mode;
  std::unique_ptr<Mode> (*make)(Shared& shared);
};

const ModeRow kModes[] = {
    {config::CaptureMode::Browser, NewBrowserMode},
    {config::CaptureMode::Context, NewContextMode},
    {config::CaptureMode::Page, NewPageMode},
};

}  // namespace

std::unique_ptr<Mode> NewMode(Shared& shared) {
  for (const ModeRow& row : kModes) {
    if (row.mode == shared.settings.capture_mode) return row.make(shared);
  }
  // config::Load only ever gives a mode of the table.
  return NewBrowserMode(shared);
}

}  // namespace glimpsor::pool
