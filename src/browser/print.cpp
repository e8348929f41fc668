// Page::Print: the page printed by the browser's printer and read back from the stream it hands
// the document over in.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "src/browser/browser.hpp"
#include "src/browser/internal/devtools.hpp"
#include "src/browser/internal/protocol.hpp"

namespace glimpsor::browser {

using json = nlohmann::json;

namespace {

// The bytes asked for per read: its base64 text (a third more) stays far within one DevTools
// message, and a document of 100 MiB takes a dozen round trips.
constexpr std::int64_t kReadSize = 8 << 20;
// How long closing a stream may take once the capture's own context has ended.
constexpr auto kCloseLimit = std::chrono::seconds(5);
// What the printer draws where a request gives only the other template: nothing (its own
// default would show the date and the title).
constexpr const char* kBlankTemplate = "<span></span>";

json PrintParams(const PrintOptions& o) {
  json params = {{"transferMode", "ReturnAsStream"},
                 {"paperWidth", o.paper_width},
                 {"paperHeight", o.paper_height},
                 {"landscape", o.landscape},
                 {"marginTop", o.margin_top},
                 {"marginRight", o.margin_right},
                 {"marginBottom", o.margin_bottom},
                 {"marginLeft", o.margin_left},
                 {"printBackground", o.print_background},
                 {"scale", o.scale},
                 {"preferCSSPageSize", o.prefer_css_page_size},
                 {"generateTaggedPDF", o.tagged || o.outline},
                 {"generateDocumentOutline", o.outline}};
  if (!o.page_ranges.empty()) params["pageRanges"] = o.page_ranges;
  if (!o.header_template.empty() || !o.footer_template.empty()) {
    params["displayHeaderFooter"] = true;
    params["headerTemplate"] = o.header_template.empty() ? kBlankTemplate : o.header_template;
    params["footerTemplate"] = o.footer_template.empty() ? kBlankTemplate : o.footer_template;
  }
  return params;
}

errors::Err Refused(std::string reason) {
  return std::make_shared<const FormatLimitError>(std::move(reason));
}

// Reads the stream `handle` to its end into `pdf`, each piece decoded in place at its end,
// failing once the document would pass `max_bytes` (when positive).
Status ReadStream(const core::Context& ctx, Connection& conn, const std::string& session,
                  const std::string& handle, std::int64_t max_bytes, std::string& pdf) {
  for (;;) {
    auto piece = conn.Call(ctx, session, "IO.read", {{"handle", handle}, {"size", kReadSize}});
    if (!piece) return piece.Failure();
    auto data = piece->find("data");
    if (data == piece->end() || !data->is_string())
      return Fail("the printer's stream gave no data");
    const std::string& text = data->get_ref<const std::string&>();
    const bool encoded = piece->value("base64Encoded", false);
    std::size_t size = text.size();
    if (encoded) {
      const std::size_t padding = text.size() - (text.find_last_not_of('=') + 1);
      size = text.size() / 4 * 3;
      size -= std::min({padding, std::size_t{2}, size});
    }
    if (max_bytes > 0 && pdf.size() + size > static_cast<std::uint64_t>(max_bytes)) {
      return Refused("the PDF is larger than the service's limit of " + std::to_string(max_bytes) +
                     " bytes; ask for fewer pages");
    }
    if (!encoded) {
      pdf += text;
    } else if (!AppendBase64(pdf, text)) {
      return Fail("the printer's stream is not valid base64");
    }
    if (piece->value("eof", false)) return Status();
    if (text.empty()) return Fail("the printer's stream stopped before its end");
  }
}

}  // namespace

Result<std::string> Page::Print(const core::Context& ctx, const PrintOptions& options) {
  auto printed = conn_->Call(ctx, session_id_, "Page.printToPDF", PrintParams(options));
  if (!printed) {
    // The options are in range and the page ranges well formed before they get here: a printer
    // that answers with a refusal while ranges are asked for refuses them because the document
    // has fewer pages than they name.
    const Status failed = printed.Failure();
    if (!options.page_ranges.empty() && IsProtocolError(failed)) {
      return Refused("the printer refused page_ranges " + options.page_ranges + ": " +
                     failed.Reason());
    }
    return failed.Failure();
  }
  const std::string handle = printed->value("stream", std::string());
  if (handle.empty()) return Fail("the printer returned no stream");
  std::string pdf;
  const Status read = ReadStream(ctx, *conn_, session_id_, handle, options.max_bytes, pdf);
  // The browser keeps an unread document until its stream is closed, also after the capture's
  // context has ended.
  auto [close_ctx, release] = core::Context::WithTimeout(core::Context::Background(), kCloseLimit);
  (void)conn_->Call(close_ctx, session_id_, "IO.close", {{"handle", handle}});
  release();
  if (!read) return read.Failure();
  return pdf;
}

}  // namespace glimpsor::browser
