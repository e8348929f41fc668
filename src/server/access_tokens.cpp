/*
 * Turns the setting's text into a set of token digests and tests a candidate's digest against it.
 * New reads the setting, parses it as a list or as file lines, hashes the tokens and, once the
 * object exists, starts the watch whose callback runs Apply. Apply repeats the line parsing and
 * hashing on the new text, then swaps the shared pointer to the set. Match works on its own copy
 * of that pointer, so a swap during a lookup leaves the lookup on the set it began with.
 */
#include "src/server/access_tokens.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <span>

#include "lib/core/digest.hpp"
#include "lib/core/text.hpp"

namespace glimpsor::server {
namespace {

// A failure of the setting; `what` never holds a token.
errors::Error Refused(std::string_view what,
                      std::source_location where = std::source_location::current()) {
  return SettingRefused(kTokensSetting, what, where);
}

// Why `token` (not empty) cannot be a token, as the end of a sentence naming it; empty when it
// can. A token may hold any byte but whitespace and control characters: neither survives a header
// or a file line unchanged, so such a token is a mistake in the setting. A short one can be
// guessed.
std::string TokenFault(std::string_view token) {
  // Unsigned, so that bytes from 0x80 up (UTF-8 text) compare as 128 to 255 and pass; as negative
  // chars they would fall under the 0x20 test.
  for (unsigned char c : token) {
    if (c <= 0x20 || c == 0x7f) return " contains whitespace or a control character";
  }
  if (token.size() < kMinTokenLength)
    return " is shorter than " + std::to_string(kMinTokenLength) + " characters";
  return {};
}

// The identifier of the token whose SHA-256 digest is `digest`.
std::string IdOf(const core::Sha256Digest& digest) {
  std::string id = "token:";
  // Eight bytes give the 16 digits. Tokens whose digests share those bytes would share an
  // identifier, though Match itself compares whole digests.
  core::AppendHex(id, std::span(digest).first(8));
  return id;
}

const SettingFileNames& FileNames() {
  static const SettingFileNames kNames{std::string(kTokensSetting), "token file",
                                       "access token file"};
  return kNames;
}

// The tokens of a token file's text, or why there are none.
errors::Result<std::vector<std::string>> TokensOf(const errors::Result<std::string>& text,
                                                  const std::string& path) {
  // A read failure passes through unchanged, so Apply logs the reader's own reason.
  if (!text) return text.Failure();
  return ParseTokenLines(*text, path);
}

}  // namespace

errors::Result<std::vector<std::string>> ParseTokenList(std::string_view list) {
  std::vector<std::string> out;
  std::size_t item = 0;
  for (;;) {
    // Counts empty pieces too, so the number is the position in the setting as written: in ",,abc"
    // the short token is item 3.
    ++item;
    const std::size_t comma = list.find(',');
    const std::string_view token = core::TrimBlanks(list.substr(0, comma));
    if (!token.empty()) {
      if (std::string fault = TokenFault(token); !fault.empty())
        return Refused("item " + std::to_string(item) + " of the list" + fault);
      out.emplace_back(token);
    }
    // Must come before the remove_prefix: npos + 1 wraps to 0, which would remove nothing and loop
    // forever on the last item.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (out.empty()) return Refused("the list holds no token");
  return out;
}

errors::Result<std::vector<std::string>> ParseTokenLines(std::string_view text,
                                                         std::string_view path) {
  std::vector<std::string> out;
  std::size_t line = 0;
  while (!text.empty()) {
    // Blank lines count, so a failure gives the line number an editor shows.
    ++line;
    const std::size_t end = text.find('\n');
    std::string_view piece = text.substr(0, end);
    // Drops only the "\r" of a CRLF line end; one in the middle of a token still reaches
    // TokenFault and is refused.
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    piece = core::TrimBlanks(piece);
    if (!piece.empty()) {
      if (std::string fault = TokenFault(piece); !fault.empty())
        return Refused("line " + std::to_string(line) + " of token file " + std::string(path) +
                       fault);
      out.emplace_back(piece);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (out.empty()) return Refused("token file " + std::string(path) + " holds no token");
  return out;
}

std::string TokenID(std::string_view token) {
  const std::optional<core::Sha256Digest> digest = core::Sha256(token);
  return digest ? IdOf(*digest) : "token:unknown";
}

std::size_t AccessTokens::DigestHash::operator()(const Digest& d) const {
  // Copied with memcpy because the digest's bytes need not be aligned for a size_t; the assertion
  // keeps the copy inside the digest.
  std::size_t h;
  static_assert(sizeof h <= std::tuple_size_v<Digest>);
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

bool AccessTokens::DigestEqual::operator()(const Digest& a, const Digest& b) const {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

AccessTokens::AccessTokens(std::shared_ptr<const Set> set, std::shared_ptr<logger::Logger> log)
    : log_(std::move(log)), set_(std::move(set)) {}

AccessTokens::~AccessTokens() = default;

errors::Result<std::shared_ptr<AccessTokens>> AccessTokens::New(
    std::string_view setting, std::shared_ptr<logger::Logger> log,
    std::chrono::nanoseconds check_every, std::chrono::nanoseconds settle) {
  // A success that holds null, so callers must test the pointer as well as the result.
  if (setting.empty()) return std::shared_ptr<AccessTokens>();
  auto source = ReadSetting(setting, FileNames());
  if (!source) return source.Failure();
  auto tokens = source->from_file ? ParseTokenLines(source->text, source->path)
                                  : ParseTokenList(source->text);
  if (!tokens) return tokens.Failure();
  auto set = Digests(*tokens);
  if (!set) return Refused("unable to hash the tokens");
  // The constructor is private, out of reach of make_shared, hence the plain new.
  std::shared_ptr<AccessTokens> out(new AccessTokens(std::move(set), std::move(log)));
  // Started last, since the callback may use the object from another thread. It captures a raw
  // pointer because a shared one, held by the watch the object owns, would keep the object alive
  // forever; the path is copied because `source` ends with this call.
  out->watch_ = WatchSetting(
      *source, FileNames(), out->log_,
      [self = out.get(), path = source->path](const auto& text) { self->Apply(path, text); },
      check_every, settle);
  return out;
}

std::shared_ptr<const AccessTokens::Set> AccessTokens::Digests(
    const std::vector<std::string>& tokens) {
  auto set = std::make_shared<Set>();
  set->reserve(tokens.size());
  for (const std::string& t : tokens) {
    const std::optional<Digest> digest = core::Sha256(t);
    // One failed hash discards the whole set, so a set lacking some of its tokens never takes
    // effect.
    if (!digest) return nullptr;
    set->insert(*digest);
  }
  return set;
}

std::shared_ptr<const AccessTokens::Set> AccessTokens::Current() const {
  // Held only while the pointer is copied; hashing and lookup run outside the lock.
  std::lock_guard lock(mu_);
  return set_;
}

std::optional<std::string> AccessTokens::Match(std::string_view candidate) const {
  if (candidate.empty()) return std::nullopt;
  const std::optional<Digest> digest = core::Sha256(candidate);
  if (!digest) return std::nullopt;
  const std::shared_ptr<const Set> set = Current();
  if (!set->contains(*digest)) return std::nullopt;
  return IdOf(*digest);
}

void AccessTokens::Apply(const std::string& path, const errors::Result<std::string>& text) {
  auto tokens = TokensOf(text, path);
  std::shared_ptr<const Set> set = tokens ? Digests(*tokens) : nullptr;
  if (!set) {
    if (log_) {
      // `set` is null in both cases: if `tokens` holds a value the hashing failed, otherwise the
      // reading or parsing did.
      log_->Error(tokens ? errors::Share(Refused("unable to hash the tokens")) : tokens.Failure(),
                  "unable to reload access tokens, keeping the previous ones",
                  core::Json{{"path", path}});
    }
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Copied, not moved, because the log line below still reads the size, which counts a repeated
    // token once.
    set_ = set;
  }
  if (log_)
    log_->Info("access tokens reloaded", core::Json{{"path", path}, {"tokens", set->size()}});
}

}  // namespace glimpsor::server
