#include "src/server/access_tokens.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <span>
#include <stop_token>
#include <system_error>
#include <thread>

#include "lib/core/digest.hpp"
#include "lib/core/duration.hpp"
#include "lib/core/scope.hpp"
#include "lib/core/text.hpp"

namespace glimpsor::server {
namespace {

// A failure of the setting; `what` never holds a token.
errors::Error Refused(std::string_view what,
                      std::source_location where = std::source_location::current()) {
  return errors::New(errors::ErrServer, std::string(kTokensSetting) + ": " + std::string(what),
                     where);
}

// Why `token` (not empty) cannot be a token, as the end of a sentence naming it; empty when it
// can. A token may hold any byte but whitespace and control characters: neither survives a header
// or a file line unchanged, so such a token is a mistake in the setting. A short one can be
// guessed.
std::string TokenFault(std::string_view token) {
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
  core::AppendHex(id, std::span(digest).first(8));
  return id;
}

// What a look at the token file saw: its identity, size and modification time, or why it could
// not be looked at. Two equal stamps mean the file is taken to be unchanged.
struct Stamp {
  int error = 0;  // errno of a failed look; 0 when the fields below hold
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  time_t mtime_s = 0;
  long mtime_ns = 0;

  bool operator==(const Stamp&) const = default;
};

Stamp StampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Stamp{errno};
  return Stamp{0, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

std::string ErrnoText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

Stamp StampOf(const struct stat& st) {
  return Stamp{0, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// The token file's text. Opened without waiting (a FIFO would block an ordinary open until a
// writer came) and read only when it is a regular file within kTokenFileLimit. `read`, when
// given, gets the stamp of the file that was read, as it was once it had been read.
errors::Result<std::string> ReadTokenFile(const std::string& path, Stamp* read = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Refused("unable to read token file " + path + ": " + ErrnoText(errno));
  const core::AtExit closer{[fd] { ::close(fd); }};
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return Refused("unable to read token file " + path + ": " + ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Refused("token file " + path + " is not a regular file");
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Refused("unable to read token file " + path + ": " + ErrnoText(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kTokenFileLimit)
      return Refused("token file " + path + " is larger than " + std::to_string(kTokenFileLimit) +
                     " bytes");
  }
  if (read != nullptr) {
    if (::fstat(fd, &st) != 0)
      return Refused("unable to read token file " + path + ": " + ErrnoText(errno));
    *read = StampOf(st);
  }
  return text;
}

// The tokens of a token file's text, or why there are none.
errors::Result<std::vector<std::string>> TokensOf(const errors::Result<std::string>& text,
                                                  const std::string& path) {
  if (!text) return text.Failure();
  return ParseTokenLines(*text, path);
}

}  // namespace

errors::Result<std::vector<std::string>> ParseTokenList(std::string_view list) {
  std::vector<std::string> out;
  std::size_t item = 0;
  for (;;) {
    ++item;
    const std::size_t comma = list.find(',');
    const std::string_view token = core::TrimBlanks(list.substr(0, comma));
    if (!token.empty()) {
      if (std::string fault = TokenFault(token); !fault.empty())
        return Refused("item " + std::to_string(item) + " of the list" + fault);
      out.emplace_back(token);
    }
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
    ++line;
    const std::size_t end = text.find('\n');
    std::string_view piece = text.substr(0, end);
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
  std::size_t h;
  static_assert(sizeof h <= std::tuple_size_v<Digest>);
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

bool AccessTokens::DigestEqual::operator()(const Digest& a, const Digest& b) const {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The watch of a token file: the thread, and what it saw last. `applied` and `pending` are touched
// only by the thread (and by New before the thread starts).
struct AccessTokens::Watcher {
  std::string path;
  std::chrono::nanoseconds every;
  std::chrono::nanoseconds settle;
  Stamp applied;                 // the file as it was when it was last read
  std::optional<Stamp> pending;  // a change not read yet, and since when it has been seen
  std::chrono::steady_clock::time_point since;
  std::mutex mu;
  std::condition_variable_any wake;
  std::jthread thread;  // last: stopped and joined before the members above go
};

AccessTokens::AccessTokens(std::shared_ptr<const Set> set, std::shared_ptr<logger::Logger> log)
    : log_(std::move(log)), set_(std::move(set)) {}

AccessTokens::~AccessTokens() = default;

errors::Result<std::shared_ptr<AccessTokens>> AccessTokens::New(
    std::string_view setting, std::shared_ptr<logger::Logger> log,
    std::chrono::nanoseconds check_every, std::chrono::nanoseconds settle) {
  if (setting.empty()) return std::shared_ptr<AccessTokens>();
  setting = core::TrimBlanks(setting);
  const bool from_file = setting.starts_with('@');
  const std::string path(from_file ? core::TrimBlanks(setting.substr(1)) : std::string_view());
  if (from_file && path.empty()) return Refused("no token file is named after \"@\"");
  // Looked at before it is read: a change made while it is read is seen by the first check.
  const Stamp stamp = from_file ? StampOf(path) : Stamp{};
  auto tokens = from_file ? TokensOf(ReadTokenFile(path), path) : ParseTokenList(setting);
  if (!tokens) return tokens.Failure();
  auto set = Digests(*tokens);
  if (!set) return Refused("unable to hash the tokens");
  std::shared_ptr<AccessTokens> out(new AccessTokens(std::move(set), std::move(log)));
  if (!from_file) return out;

  out->watcher_ = std::make_unique<Watcher>();
  Watcher& w = *out->watcher_;
  w.path = path;
  w.every = check_every;
  w.settle = settle;
  w.applied = stamp;
  w.thread = std::jthread([self = out.get(), &w](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(w.mu);
        w.wake.wait_for(lock, stop, w.every, [] { return false; });
      }
      if (stop.stop_requested()) break;
      self->Refresh(w);
    }
  });
  return out;
}

std::shared_ptr<const AccessTokens::Set> AccessTokens::Digests(
    const std::vector<std::string>& tokens) {
  auto set = std::make_shared<Set>();
  set->reserve(tokens.size());
  for (const std::string& t : tokens) {
    const std::optional<Digest> digest = core::Sha256(t);
    if (!digest) return nullptr;
    set->insert(*digest);
  }
  return set;
}

std::shared_ptr<const AccessTokens::Set> AccessTokens::Current() const {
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

void AccessTokens::Refresh(Watcher& w) {
  const Stamp now = StampOf(w.path);
  if (now == w.applied) {
    w.pending.reset();  // changed and changed back before it settled: nothing to read
    return;
  }
  const auto at = std::chrono::steady_clock::now();
  if (!w.pending || *w.pending != now) {
    w.pending = now;
    w.since = at;
    if (log_) {
      log_->Debug("access token file changed, read once it stays unchanged",
                  core::Json{{"path", w.path},
                             {"size", static_cast<std::int64_t>(now.size)},
                             {"settle", core::FormatDuration(w.settle)}});
    }
    return;
  }
  if (at - w.since < w.settle) return;
  Stamp read;
  errors::Result<std::string> text = ReadTokenFile(w.path, &read);
  if (text && read != now) {
    // Written to, or replaced, while it was read: what was read is not what settled.
    w.pending = read;
    w.since = at;
    return;
  }
  w.applied = now;
  w.pending.reset();
  Apply(w, text);
}

void AccessTokens::Apply(const Watcher& w, const errors::Result<std::string>& text) {
  auto tokens = TokensOf(text, w.path);
  std::shared_ptr<const Set> set = tokens ? Digests(*tokens) : nullptr;
  if (!set) {
    if (log_) {
      log_->Error(tokens ? errors::Share(Refused("unable to hash the tokens")) : tokens.Failure(),
                  "unable to reload access tokens, keeping the previous ones",
                  core::Json{{"path", w.path}});
    }
    return;
  }
  {
    std::lock_guard lock(mu_);
    set_ = set;
  }
  if (log_)
    log_->Info("access tokens reloaded", core::Json{{"path", w.path}, {"tokens", set->size()}});
}

}  // namespace glimpsor::server
