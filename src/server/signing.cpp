/*
 * Reads signing keys, makes signed links with them and checks the links that come in. Signing and
 * checking both run HMAC-SHA256 over the text of CanonicalLink, so a link stays valid when its
 * parameters arrive in another order, but not when one of them is changed. The keys sit in a Set
 * that is not altered once built: Check, Find and First take a pointer to the current one under
 * the mutex, and Apply, on the watch's thread, puts a new one in its place. A bad setting makes
 * New fail, whereas a bad file found later leaves the earlier keys in use.
 */
#include "src/server/signing.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <span>
#include <unordered_set>

#include "lib/core/digest.hpp"
#include "lib/core/text.hpp"
#include "src/server/options.hpp"

namespace glimpsor::server {
namespace {

// Decimal digits of an expiry: enough for any Unix time in seconds an int64 holds.
constexpr std::size_t kMaxExpiresDigits = 18;
// How many characters of a refused expiry, or of a repeated parameter's name, an error repeats.
constexpr std::size_t kEchoedExpires = 24;
constexpr std::size_t kEchoedName = 64;

errors::Error Refused(std::string_view what,
                      std::source_location where = std::source_location::current()) {
  return SettingRefused(kSigningSetting, what, where);
}

const SettingFileNames& FileNames() {
  static const SettingFileNames kNames{std::string(kSigningSetting), "signing key file",
                                       "signing key file"};
  return kNames;
}

bool IdCharacter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The key of an entry "id:secret", or why it is none, as the end of a sentence naming the entry.
// Neither the entry nor its secret appears in the reason; the id does once it is valid.
errors::Result<SigningKey> KeyOf(std::string_view entry, std::string_view where) {
  // Splits at the first colon, so a secret may hold more of them: "k1:a:b" is the id "k1" with the
  // secret "a:b". A comma can be part of a secret only in a file, as the list is split at commas
  // first.
  const std::size_t colon = entry.find(':');
  if (colon == std::string_view::npos)
    return Refused(std::string(where) + " is not of the form id:secret");
  const std::string_view id = entry.substr(0, colon);
  const std::string_view secret = entry.substr(colon + 1);
  if (id.empty() || id.size() > kMaxKeyID || !std::all_of(id.begin(), id.end(), IdCharacter)) {
    return Refused(std::string(where) + " has an id that is not 1 to " + std::to_string(kMaxKeyID) +
                   " characters of A-Z, a-z, 0-9, '.', '_', '-'");
  }
  const std::string named = std::string(where) + ", the secret of key " + std::string(id) + ",";
  // The unsigned type matters: bytes from 0x80 up pass, where a signed char would make them
  // negative and have them refused as control characters.
  for (unsigned char c : secret) {
    if (c <= 0x20 || c == 0x7f)
      return Refused(named + " contains whitespace or a control character");
  }
  if (secret.size() < kMinSecretLength)
    return Refused(named + " is shorter than " + std::to_string(kMinSecretLength) + " bytes");
  return SigningKey{std::string(id), std::string(secret)};
}

// The keys of `pieces` (each trimmed, empty ones dropped), each named by `name(position)` in a
// refusal; refused when an id is listed twice or none is left (`none` says where).
template <class Split>
errors::Result<std::vector<SigningKey>> KeysOf(Split next, const std::string& none) {
  std::vector<SigningKey> out;
  std::unordered_set<std::string> ids;
  std::string_view piece;
  std::string where;
  while (next(piece, where)) {
    piece = core::TrimBlanks(piece);
    // Skipped pieces have already been counted, so in "a:...,,b:..." the second key is still
    // called item 3, and a line number matches the one an editor shows.
    if (piece.empty()) continue;
    auto key = KeyOf(piece, where);
    if (!key) return key.Failure();
    // The id is copied into the set here, before the key is moved into the result.
    if (!ids.insert(key->id).second) return Refused(where + " lists key " + key->id + " again");
    out.push_back(*std::move(key));
  }
  // First relies on this: no Set is built from an empty list of keys.
  if (out.empty()) return Refused(none);
  return out;
}

// The keys of a key file's text, or why there are none.
errors::Result<std::vector<SigningKey>> KeysOfFile(const errors::Result<std::string>& text,
                                                   const std::string& path) {
  // Passes a failed read on, so that Apply deals with an unreadable file and a badly written one
  // in the same way.
  if (!text) return text.Failure();
  return ParseSigningKeyLines(*text, path);
}

bool LowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The length is tested before the loop indexes two digits for each byte, and LowerHex before
// nibble, which does not check its argument. "a7" becomes 10 << 4 | 7, which is 167.
std::optional<core::Sha256Digest> DecodeHex(std::string_view hex) {
  core::Sha256Digest out{};
  if (hex.size() != out.size() * 2 || !LowerHex(hex)) return std::nullopt;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

errors::Err Invalid(std::string message) {
  return errors::Share(errors::New(errors::ErrInvalidParameter, std::move(message)));
}

errors::Err Unauthorized(std::string message) {
  return errors::Share(errors::New(errors::ErrUnauthorized, std::move(message)));
}

}  // namespace

// The flag, not an empty rest, ends the list, because the rest after a trailing comma is empty and
// still counts as an item. KeysOf then drops that item.
errors::Result<std::vector<SigningKey>> ParseSigningKeyList(std::string_view list) {
  std::size_t item = 0;
  bool done = false;
  return KeysOf(
      [&](std::string_view& piece, std::string& where) {
        if (done) return false;
        const std::size_t comma = list.find(',');
        piece = list.substr(0, comma);
        where = "item " + std::to_string(++item) + " of the list";
        if (comma == std::string_view::npos) {
          done = true;
        } else {
          list.remove_prefix(comma + 1);
        }
        return true;
      },
      "the list holds no key");
}

errors::Result<std::vector<SigningKey>> ParseSigningKeyLines(std::string_view text,
                                                             std::string_view path) {
  std::size_t line = 0;
  return KeysOf(
      [&](std::string_view& piece, std::string& where) {
        if (text.empty()) return false;
        const std::size_t end = text.find('\n');
        piece = text.substr(0, end);
        // Lets a file with CRLF line ends give the same keys as one with LF.
        if (piece.ends_with('\r')) piece.remove_suffix(1);
        where = "line " + std::to_string(++line) + " of signing key file " + std::string(path);
        // After the last line the text is empty, which ends the next call; a newline at the end of
        // the file therefore adds no line.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        return true;
      },
      "signing key file " + std::string(path) + " holds no key");
}

// Works on bytes and escapes all but the unreserved characters of a URL, with upper-case digits
// and "%20" for a space, so each text has exactly one encoding: "a b/c" becomes "a%20b%2Fc". Any
// change here invalidates the links already given out.
std::string CanonicalEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Encoding comes before joining, so a "&" or "=" inside a value cannot pass for a separator: the
// value "1&b=2" is written "1%26b%3D2".
std::string CanonicalLink(const LinkParameters& params) {
  std::vector<std::string> pairs;
  pairs.reserve(params.size());
  for (const auto& [name, value] : params) {
    // Leaves the signature out, as it cannot cover itself; Check can thus pass in all the
    // parameters it received.
    if (name == kSignatureParameter) continue;
    pairs.push_back(CanonicalEncode(name) + "=" + CanonicalEncode(value));
  }
  // Sorts the encoded pairs by byte, which makes the result independent of the order given:
  // width=5 and url=x both ways round give "/?url=x&width=5".
  std::sort(pairs.begin(), pairs.end());
  std::string out = "/?";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += '&';
    out += pairs[i];
  }
  return out;
}

// The expiry and the key's id are added before the text is signed, so neither can be altered in a
// finished link. The parameters given must not hold them already, since Check refuses a repeated
// name.
std::string SignLink(LinkParameters params, const SigningKey& key, std::int64_t expires) {
  params.emplace_back(kExpiresParameter, std::to_string(expires));
  params.emplace_back(kKeyParameter, key.id);
  std::string link = CanonicalLink(params);
  const std::optional<core::Sha256Digest> code = core::HmacSha256(key.secret, link);
  // An empty string reports that no code could be computed; the caller has to test for it, as
  // MakeSignedLink does.
  if (!code) return {};
  link += "&";
  link += kSignatureParameter;
  link += "=";
  core::AppendHex(link, *code);
  return link;
}

// Uses the wall clock, since an expiry is a point in Unix time that must mean the same in another
// process or after a restart.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The name alone decides, even with an empty value; such a link counts as signed and is then
// refused by Check.
bool IsSignedLink(const Query& q) {
  return q.contains(std::string(kSignatureParameter));
}

SigningKeys::SigningKeys(std::shared_ptr<const Set> set, std::shared_ptr<logger::Logger> log)
    : log_(std::move(log)), set_(std::move(set)) {}

SigningKeys::~SigningKeys() = default;

errors::Result<std::shared_ptr<SigningKeys>> SigningKeys::New(std::string_view setting,
                                                              std::shared_ptr<logger::Logger> log,
                                                              std::chrono::nanoseconds check_every,
                                                              std::chrono::nanoseconds settle) {
  // A blank setting is no failure: the result holds a null pointer, which stands for no keys
  // configured.
  if (core::TrimBlanks(setting).empty()) return std::shared_ptr<SigningKeys>();
  auto source = ReadSetting(setting, FileNames());
  if (!source) return source.Failure();
  auto keys = source->from_file ? ParseSigningKeyLines(source->text, source->path)
                                : ParseSigningKeyList(source->text);
  if (!keys) return keys.Failure();
  std::shared_ptr<SigningKeys> out(new SigningKeys(Index(*std::move(keys)), std::move(log)));
  // Set up once the object exists, because the callback needs its address. The callback holds a
  // plain pointer: a shared one would make the object own itself through its watch and never be
  // freed. For a list in the setting the watch is null and the keys stay as they are.
  out->watch_ = WatchSetting(
      *source, FileNames(), out->log_,
      [self = out.get(), path = source->path](const auto& text) { self->Apply(path, text); },
      check_every, settle);
  return out;
}

// Maps each id to its position in the vector. The positions stay right because the Set is handed
// out as const and not changed again.
std::shared_ptr<const SigningKeys::Set> SigningKeys::Index(std::vector<SigningKey> keys) {
  auto set = std::make_shared<Set>();
  set->keys = std::move(keys);
  for (std::size_t i = 0; i < set->keys.size(); ++i)
    set->by_id.emplace(set->keys[i].id, i);
  return set;
}

// The lock covers only the copying of the pointer. A caller goes on with the Set it got, which
// lives until its last holder lets go, even if a reload replaces it meanwhile.
std::shared_ptr<const SigningKeys::Set> SigningKeys::Current() const {
  std::lock_guard lock(mu_);
  return set_;
}

// Returns a copy of the key, so it remains usable after a reload has dropped that id.
std::optional<SigningKey> SigningKeys::Find(std::string_view id) const {
  const std::shared_ptr<const Set> set = Current();
  auto it = set->by_id.find(std::string(id));
  if (it == set->by_id.end()) return std::nullopt;
  return set->keys[it->second];
}

SigningKey SigningKeys::First() const {
  return Current()->keys.front();
}

// Tests the form first (InvalidParameter), then the expiry and last the signature (both
// Unauthorized), so a malformed or expired link costs no HMAC. A null error in the verdict means
// the link is accepted.
LinkVerdict SigningKeys::Check(const Query& q, std::int64_t now,
                               std::chrono::seconds max_age) const {
  LinkParameters params;
  for (const auto& [name, values] : q) {
    // The signed text has one value for each name; with two there would be no telling which of
    // them the signature vouches for.
    if (values.size() > 1) {
      return {{},
              Invalid("invalid signed link: parameter " + CutCharacters(name, kEchoedName) +
                      " is repeated")};
    }
    params.emplace_back(name, values.empty() ? std::string() : values.front());
  }
  auto value = [&](std::string_view name) -> const std::string* {
    auto it = q.find(std::string(name));
    return it == q.end() || it->second.empty() ? nullptr : &it->second.front();
  };
  const std::string* expires = value(kExpiresParameter);
  const std::string* id = value(kKeyParameter);
  const std::string* signature = value(kSignatureParameter);
  if (expires == nullptr || id == nullptr || signature == nullptr)
    return {{}, Invalid("invalid signed link: it needs expires, key and signature")};
  // Checked by hand because std::stoll would also take leading blanks, a sign or trailing text. At
  // most 18 digits always fit an int64, so the conversion below cannot throw.
  const bool digits = !expires->empty() && expires->size() <= kMaxExpiresDigits &&
                      expires->find_first_not_of("0123456789") == std::string::npos;
  if (!digits) return {{}, Invalid("invalid expires: " + CutCharacters(*expires, kEchoedExpires))};
  const std::optional<core::Sha256Digest> presented = DecodeHex(*signature);
  if (!presented) return {{}, Invalid("invalid signature: not 64 lower-case hexadecimal digits")};
  const std::int64_t at = std::stoll(*expires);
  // The expiry second itself is already too late: at 1000 a link that expires at 1000 is refused
  // and one that expires at 1001 goes on.
  if (at <= now) return {{}, Unauthorized("signature expired")};
  // The difference is positive here. With a limit of 3600 at time 1000, an expiry of 4600 passes
  // and 4601 does not, the same bound MakeSignedLink puts on a link's life.
  if (at - now > max_age.count())
    return {{}, Unauthorized("signature expires too far in the future")};
  // An id that is not in the current Set leaves no expected code and ends in the same answer as a
  // wrong signature, so the reply does not tell which ids exist. Links of a key removed from the
  // file stop working at the next reload.
  const std::optional<SigningKey> key = Find(*id);
  const std::optional<core::Sha256Digest> expected =
      key ? core::HmacSha256(key->secret, CanonicalLink(params)) : std::nullopt;
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of a signature was right. A failed HMAC is refused here as well. Only this refusal sets the
  // verdict's last field to true; malformed and expired links leave it unset.
  if (!expected || CRYPTO_memcmp(expected->data(), presented->data(), expected->size()) != 0)
    return {{}, Unauthorized("signature does not match"), true};
  return {key->id, nullptr, false};
}

void SigningKeys::Apply(const std::string& path, const errors::Result<std::string>& text) {
  auto keys = KeysOfFile(text, path);
  // One bad line rejects the whole file, so keys are replaced all together or not at all.
  if (!keys) {
    if (log_) {
      log_->Error(keys.Failure(), "unable to reload signing keys, keeping the previous ones",
                  core::Json{{"path", path}});
    }
    return;
  }
  // Indexed before the lock is taken, so requests wait only for the pointer to be swapped.
  std::shared_ptr<const Set> set = Index(*std::move(keys));
  {
    std::lock_guard lock(mu_);
    // Copied, not moved, because the log line below still reads the number of keys from it.
    set_ = set;
  }
  if (log_)
    log_->Info("signing keys reloaded", core::Json{{"path", path}, {"keys", set->keys.size()}});
}

}  // namespace glimpsor::server
