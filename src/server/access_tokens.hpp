// Access tokens: the tokens that open the routes that ask for one (GLIMPSOR_API_TOKENS), and the
// check of a presented token against them.
//
// The setting is either a comma-separated list of tokens or "@<path>", a file with one token a
// line (blank lines ignored). Each token is trimmed of the blanks around it; a token with
// whitespace or a control character inside is refused, and so is a setting that yields no token,
// so that a mistake never leaves the service running open. No text made here (messages, log
// lines, identifiers) holds a token: failures name the setting, the file and the position.
//
// The set keeps SHA-256 digests of its tokens, never the tokens. Match hashes the candidate once
// and compares that digest with every token's in constant time, whatever the lengths and
// wherever they differ; the identifier it hands back ("token:" and the first 16 hex digits of the
// digest) names the client to the rest of the service without revealing the token.
//
// A set read from a file watches it on a thread of its own: about once a `check_every` it compares
// the file's modification time, size and identity with what it saw last and re-reads the file when
// they changed. A re-read that finds no usable token (an empty or unreadable file, a refused line)
// keeps the tokens in force and logs an ERROR saying so, once per change of the file; a good one
// replaces the tokens at once and logs an INFO line. Match is safe from any thread, never touches
// the file and never waits for a re-read.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/errors/result.hpp"
#include "src/logger/logger.hpp"

namespace glimpsor::server {

// The name of the setting, as failures and log lines name it.
inline constexpr std::string_view kTokensSetting = "GLIMPSOR_API_TOKENS";
// How often a token file is looked at.
inline constexpr std::chrono::seconds kTokenFileCheck{1};
// Largest token file read; a longer one is refused like an unreadable one.
inline constexpr std::size_t kTokenFileLimit = 1 << 20;

// The tokens of a comma-separated list ("a, b"), trimmed, empty pieces dropped; the Server error
// naming the setting when a token is refused or none is left.
errors::Result<std::vector<std::string>> ParseTokenList(std::string_view list);
// The tokens of a token file's text, one a line (a trailing "\r" is a line end too), trimmed,
// blank lines dropped; the Server error naming the setting, `path` and the line when a token is
// refused or none is left.
errors::Result<std::vector<std::string>> ParseTokenLines(std::string_view text,
                                                         std::string_view path);
// The identifier a token goes by: "token:" and the first 16 hex digits of its SHA-256 digest.
std::string TokenID(std::string_view token);

class AccessTokens {
 public:
  // The set `setting` (GLIMPSOR_API_TOKENS' text) gives: nullptr when it is empty (no token is
  // asked for), the Server error naming the setting when it yields no valid token. A file is read
  // now, and then watched until the set is destroyed; `log` (may be null) gets the re-reads.
  static errors::Result<std::shared_ptr<AccessTokens>> New(
      std::string_view setting, std::shared_ptr<logger::Logger> log,
      std::chrono::nanoseconds check_every = kTokenFileCheck);
  // Stops the watcher, if any, and waits for it (it never blocks for longer than one re-read).
  ~AccessTokens();
  AccessTokens(const AccessTokens&) = delete;
  AccessTokens& operator=(const AccessTokens&) = delete;

  // The identifier of the token equal to `candidate`, or nullopt (an empty candidate never
  // matches).
  std::optional<std::string> Match(std::string_view candidate) const;

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Token {
    Digest digest;
    std::string id;
  };
  using Set = std::vector<Token>;
  struct Watcher;

  AccessTokens(std::shared_ptr<const Set> set, std::shared_ptr<logger::Logger> log);
  static std::shared_ptr<const Set> Digests(const std::vector<std::string>& tokens);
  std::shared_ptr<const Set> Current() const;
  // Re-reads the file `w` watches if it changed since it was last looked at; on the watcher's
  // thread only.
  void Refresh(Watcher& w);

  const std::shared_ptr<logger::Logger> log_;
  mutable std::mutex mu_;  // guards set_
  std::shared_ptr<const Set> set_;
  // Declared last, so that its thread stops before the members it uses go.
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace glimpsor::server
