/*
 * Builds the status line and header fields of an answer as one string, ready to be sent in front
 * of the body. DirectHead returns nullopt where it will not do this, and Reply then goes through
 * Beast's message type. Bodiless tells Reply which statuses are sent without body bytes.
 */
#include "src/server/internal/transport_head.hpp"

#include <boost/beast/http/status.hpp>
#include <string_view>

#include "lib/core/duration.hpp"
#include "lib/core/text.hpp"

namespace glimpsor::server::transport {

std::string HttpDate() {
  return core::UtcNowText("%a, %d %b %Y %H:%M:%S GMT");
}

bool Bodiless(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::optional<std::string> DirectHead(int status, unsigned version, const Headers& header,
                                      bool keep_alive, std::size_t length) {
  if (status < 200 || status > 599 || status == 204 || status == 304) return std::nullopt;
  bool dated = false;
  std::size_t size = 128;
  for (const auto& [name, value] : header.Fields()) {
    // Connection and Content-Length are written below, so a handler that set one itself would have
    // it sent twice.
    if (Headers::SameName(name, "Connection") || Headers::SameName(name, "Content-Length") ||
        Headers::SameName(name, "Transfer-Encoding"))
      return std::nullopt;
    dated = dated || Headers::SameName(name, "Date");
    // The 4 covers the colon, the blank and the line end that field() adds.
    size += name.size() + value.size() + 4;
  }
  std::string head;
  head.reserve(size);
  head += "HTTP/";
  head += static_cast<char>('0' + version / 10);
  head += '.';
  head += static_cast<char>('0' + version % 10);
  head += ' ';
  head += std::to_string(status);
  head += ' ';
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  auto field = [&head](std::string_view name, std::string_view value) {
    head += name;
    head += ": ";
    head += core::TrimBlanks(value);  // a field value as Beast keeps it
    head += "\r\n";
  };
  for (const auto& [name, value] : header.Fields())
    field(name, value);
  if (!dated) field("Date", HttpDate());
  field("Content-Length", std::to_string(length));
  // HTTP/1.1 connections persist by default and 1.0 ones close, so the field is written where the
  // answer departs from that.
  if (version >= 11 && !keep_alive) field("Connection", "close");
  if (version < 11 && keep_alive) field("Connection", "keep-alive");
  head += "\r\n";
  return head;
}

}  // namespace glimpsor::server::transport
