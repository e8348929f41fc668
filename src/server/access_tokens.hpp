// Access tokens: the tokens that open the routes that ask for one (GLIMPSOR_API_TOKENS), and the
// check of a presented token against them.
//
// The setting is either a comma-separated list of tokens or "@<path>", a file with one token a
// line (blank lines ignored). Each token is trimmed of the blanks around it; a token with
// whitespace or a control character inside, or shorter than kMinTokenLength bytes, is refused, and
// so is a setting that yields no token, so that a mistake never leaves the service running open or
// guessable. No text made here (messages, log lines, identifiers) holds a token: failures name the
// setting, the file and the position.
//
// The set keeps SHA-256 digests of its tokens, never the tokens, in a hash table keyed by digest.
// Match hashes the candidate once and looks its digest up: one lookup whatever the number of
// tokens, its equality test in constant time over the whole digest. What the lookup's time could
// tell is where the candidate's digest falls in the table, which says nothing of a token. The
// identifier it hands back ("token:" and the first 16 hex digits of the digest) names the client to
// the rest of the service without revealing the token.
//
// A set read from a file watches it (setting_file.hpp: about once a `check_every`, a change taken
// once it has stayed as it is for `settle`). A re-read that finds no usable token (an empty or
// unreadable file, a refused line) keeps the tokens in force and logs an ERROR saying so, once per
// change of the file; a good one replaces the tokens at once and logs an INFO line. Match is safe
// from any thread, never touches the file and never waits for a re-read.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/core/digest.hpp"
#include "src/errors/result.hpp"
#include "src/logger/logger.hpp"
#include "src/server/setting_file.hpp"

namespace glimpsor::server {

// The name of the setting, as failures and log lines name it.
inline constexpr std::string_view kTokensSetting = "GLIMPSOR_API_TOKENS";
// How often a token file is looked at.
inline constexpr std::chrono::seconds kTokenFileCheck = kSettingFileCheck;
// How long a changed token file must stay unchanged before it is read.
inline constexpr std::chrono::seconds kTokenFileSettle = kSettingFileSettle;
// The fewest bytes a token has.
inline constexpr std::size_t kMinTokenLength = 16;
// Largest token file read; a longer one is refused like an unreadable one.
inline constexpr std::size_t kTokenFileLimit = kSettingFileLimit;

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
      std::chrono::nanoseconds check_every = kTokenFileCheck,
      std::chrono::nanoseconds settle = kTokenFileSettle);
  // Stops the watch, if any, and waits for it (it never blocks for longer than one re-read).
  ~AccessTokens();
  AccessTokens(const AccessTokens&) = delete;
  AccessTokens& operator=(const AccessTokens&) = delete;

  // The identifier of the token equal to `candidate`, or nullopt (an empty candidate never
  // matches).
  std::optional<std::string> Match(std::string_view candidate) const;

 private:
  using Digest = core::Sha256Digest;
  // A digest is uniformly distributed already: its first bytes are its hash.
  struct DigestHash {
    std::size_t operator()(const Digest& d) const;
  };
  // Equal digests, compared in constant time.
  struct DigestEqual {
    bool operator()(const Digest& a, const Digest& b) const;
  };
  using Set = std::unordered_set<Digest, DigestHash, DigestEqual>;

  AccessTokens(std::shared_ptr<const Set> set, std::shared_ptr<logger::Logger> log);
  static std::shared_ptr<const Set> Digests(const std::vector<std::string>& tokens);
  std::shared_ptr<const Set> Current() const;
  // Replaces the set with the tokens of `text`, read from `path`, or logs why not.
  void Apply(const std::string& path, const errors::Result<std::string>& text);

  const std::shared_ptr<logger::Logger> log_;
  mutable std::mutex mu_;  // guards set_
  std::shared_ptr<const Set> set_;
  // Declared last, so that its thread stops before the members it uses go.
  std::unique_ptr<FileWatch> watch_;
};

}  // namespace glimpsor::server
