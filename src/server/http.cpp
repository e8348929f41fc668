#include "src/server/http.hpp"

#include <boost/url/pct_string_view.hpp>
#include <cctype>
#include <utility>

#include "lib/core/text.hpp"

namespace glimpsor::server {

bool Headers::SameName(std::string_view a, std::string_view b) {
  return core::EqualFold(a, b);
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (SameName(n, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (SameName(n, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Room for a usual header block at once: one allocation instead of five growing ones, and small
  // enough for the allocator's quick bins.
  if (fields_.capacity() == 0) fields_.reserve(kUsualFields);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return SameName(f.first, name); });
}

namespace {

// Percent-decodes `s` with "+" as a blank; false when an escape is malformed.
bool Unescape(std::string_view s, std::string& out) {
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return false;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  out = pct->decode(opts);
  return true;
}

}  // namespace

Query ParseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string k, v;
    if (!Unescape(key, k) || !Unescape(value, v)) continue;
    q[k].push_back(std::move(v));
  }
  return q;
}

const std::string& Request::Body() const {
  static const std::string kNone;
  return msg_->body ? *msg_->body : kNone;
}

Headers& ResponseWriter::Header() {
  // The table is handed over at WriteHeader rather than copied there: most handlers never look at
  // it again, so the copy is made only for one that does.
  if (status_ != 0 && !live_after_sent_) {
    header_ = sent_;
    live_after_sent_ = true;
  }
  return header_;
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ != 0) return;  // the first status wins, as on the wire
  status_ = status;
  sent_ = std::move(header_);
  header_ = Headers();
}

void ResponseWriter::Write(std::string_view p) {
  WriteHeader(200);
  Own();
  body_.append(p);
}

void ResponseWriter::Write(std::string&& p) {
  WriteHeader(200);
  Own();
  if (body_.empty()) {
    body_ = std::move(p);
  } else {
    body_.append(p);
  }
}

void ResponseWriter::Write(SharedBytes p) {
  WriteHeader(200);
  if (!p.owner || !body_.empty() || shared_.owner) {
    Write(p.bytes);
    return;
  }
  shared_ = std::move(p);
}

SharedBytes ResponseWriter::TakeBody() {
  if (shared_.owner) return std::exchange(shared_, SharedBytes{});
  auto own = std::make_shared<const std::string>(std::exchange(body_, std::string()));
  const std::string_view bytes = *own;
  return SharedBytes{std::move(own), bytes};
}

void ResponseWriter::Own() {
  if (!shared_.owner) return;
  body_.assign(shared_.bytes);
  shared_ = SharedBytes{};
}

}  // namespace glimpsor::server
