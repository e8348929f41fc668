#include "src/pool/capture.hpp"

namespace glimpsor::pool {

Probe ChooseProbe(std::string_view url) {
  // Test order matters: "/dashboard/7?from=graph" gets the graphs flag, because the query string
  // is searched too.
  if (url.find("graph") != std::string_view::npos) {
    return {"Quorvant.graphs.rendered || false;", ".page-content"};
  }
  if (url.find("dashboard") != std::string_view::npos) {
    return {"Quorvant.dashboards.rendered || false;", ".page-content"};
  }
  if (url.find("worksheet") != std::string_view::npos) {
    return {"Quorvant.worksheets.rendered || false;", ".page-content"};
  }
  return {"", "body"};
}

std::shared_ptr<Capture> NewCapture(core::Context ctx, CaptureRequest request, std::string client,
                                    Claim claim) {
  return std::make_shared<Capture>(std::move(ctx), std::move(request), std::move(client),
                                   std::move(claim));
}

std::shared_ptr<Capture> NewCapture(core::Context ctx, std::string url) {
  return NewCapture(std::move(ctx), CaptureRequest{std::move(url), {}});
}

}  // namespace glimpsor::pool
