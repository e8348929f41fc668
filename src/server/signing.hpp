// Signed links: a capture request that carries its own expiry and a keyed signature, admitted
// without an access token (GLIMPSOR_SIGNING_KEYS, GLIMPSOR_SIGNING_MAX_AGE).
//
// A signed link is "/?" and a query with the capture request's parameters, "expires" (Unix
// seconds), "key" (the id of a signing key) and "signature". Its canonical form is "/?" followed by
// every parameter but "signature", each written as its percent-encoded name, "=", its
// percent-encoded value, sorted as byte strings and joined by "&". Names and values are encoded
// from their bytes (UTF-8) after decoding the query: every byte but A-Z, a-z, 0-9, "-", ".", "_"
// and "~" becomes "%" and two upper-case hexadecimal digits. The signature is the HMAC-SHA-256 of
// the canonical form under the key's secret, in 64 lower-case hexadecimal digits. Every parameter
// is signed, one the service ignores included, so that none can be added, dropped or changed; a
// parameter given twice is refused, since the capture takes the first value and the canonical form
// does not keep the order.
//
// The setting is a comma-separated list of "id:secret", or "@<path>", a file with one "id:secret"
// a line (blank lines ignored), watched and re-read like the token file (setting_file.hpp). An id
// is 1 to kMaxKeyID characters of A-Z a-z 0-9 "." "_" "-"; a secret is at least kMinSecretLength
// bytes, without whitespace or control characters. A setting with a refused entry, an id listed
// twice, or no entry at all is refused; a re-read that is refused keeps the keys in force and logs
// an ERROR once per change. No text made here holds a secret or a signature; ids are not secret.
//
// The check of a link is a pure function of the query, the time and the keys. The signature is
// compared in constant time; what a refusal says never depends on how much of it matched.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/errors/result.hpp"
#include "src/logger/logger.hpp"
#include "src/server/http.hpp"
#include "src/server/setting_file.hpp"

namespace glimpsor::server {

inline constexpr std::string_view kSigningSetting = "GLIMPSOR_SIGNING_KEYS";
// The fewest bytes a secret has.
inline constexpr std::size_t kMinSecretLength = 32;
// The most characters a key id has.
inline constexpr std::size_t kMaxKeyID = 64;
// The parameters a signed link adds to its capture request.
inline constexpr std::string_view kExpiresParameter = "expires";
inline constexpr std::string_view kKeyParameter = "key";
inline constexpr std::string_view kSignatureParameter = "signature";

struct SigningKey {
  std::string id;
  std::string secret;
};

// A link's parameters, names and values decoded, in any order.
using LinkParameters = std::vector<std::pair<std::string, std::string>>;

// The keys of a comma-separated list ("a:secret, b:secret"), trimmed, empty pieces dropped; the
// Server error naming the setting and the item when one is refused or none is left.
errors::Result<std::vector<SigningKey>> ParseSigningKeyList(std::string_view list);
// The keys of a key file's text, one a line; the Server error naming the setting, `path` and the
// line when one is refused or none is left.
errors::Result<std::vector<SigningKey>> ParseSigningKeyLines(std::string_view text,
                                                             std::string_view path);

// `text`'s bytes percent-encoded as the canonical form encodes them.
std::string CanonicalEncode(std::string_view text);
// The canonical form of a link with `params` (its "signature", if any, left out).
std::string CanonicalLink(const LinkParameters& params);
// The signed link of the capture request `params` (without expires, key or signature) under
// `key`, expiring at `expires` (Unix seconds): the canonical form, then "&signature=" and the
// signature. Empty only when the crypto library fails.
std::string SignLink(LinkParameters params, const SigningKey& key, std::int64_t expires);

// Now, in Unix seconds.
std::int64_t UnixNow();

// Whether a query asks to be taken as a signed link: it has a "signature" parameter.
bool IsSignedLink(const Query& q);

// The verdict on a signed link: the key id it was signed with, or its refusal, and whether that
// refusal counts as a failed attempt at a credential (a signature that does not match).
struct LinkVerdict {
  std::string key_id;
  errors::Err refusal;
  bool failed_attempt = false;
};

class SigningKeys {
 public:
  // The keys `setting` (GLIMPSOR_SIGNING_KEYS' text) gives: nullptr when it is empty (no link is
  // signed), the Server error naming the setting when it is refused. A file is read now and then
  // watched until the set is destroyed; `log` (may be null) gets the re-reads.
  static errors::Result<std::shared_ptr<SigningKeys>> New(
      std::string_view setting, std::shared_ptr<logger::Logger> log,
      std::chrono::nanoseconds check_every = kSettingFileCheck,
      std::chrono::nanoseconds settle = kSettingFileSettle);
  ~SigningKeys();
  SigningKeys(const SigningKeys&) = delete;
  SigningKeys& operator=(const SigningKeys&) = delete;

  // The key named `id`, when it is in force.
  std::optional<SigningKey> Find(std::string_view id) const;
  // The first key of the setting in force (the default of `glimpsor sign` and POST /sign).
  SigningKey First() const;

  // The verdict on the signed link `q` (IsSignedLink) at `now` (Unix seconds), whose expiry may be
  // at most `max_age` ahead. Refusals, in the order checked: InvalidParameter (400) for a
  // parameter given twice, a missing expires or key, an expires that is not a decimal number, a
  // signature that is not 64 lower-case hexadecimal digits; Unauthorized (401) "signature expired",
  // "signature expires too far in the future", and "signature does not match" (an unknown key
  // too), the one that counts as a failed attempt.
  LinkVerdict Check(const Query& q, std::int64_t now, std::chrono::seconds max_age) const;

 private:
  struct Set {
    std::vector<SigningKey> keys;  // in the setting's order
    std::unordered_map<std::string, std::size_t> by_id;
  };

  SigningKeys(std::shared_ptr<const Set> set, std::shared_ptr<logger::Logger> log);
  static std::shared_ptr<const Set> Index(std::vector<SigningKey> keys);
  std::shared_ptr<const Set> Current() const;
  void Apply(const std::string& path, const errors::Result<std::string>& text);

  const std::shared_ptr<logger::Logger> log_;
  mutable std::mutex mu_;  // guards set_
  std::shared_ptr<const Set> set_;
  // Declared last, so that its thread stops before the members it uses go.
  std::unique_ptr<FileWatch> watch_;
};

}  // namespace glimpsor::server
