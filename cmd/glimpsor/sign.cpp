/*
 * Turns the words after "sign" into one printed link, in two stages. The words are first read in
 * full, giving a key id, a lifetime and an ordered parameter list that starts with the URL.
 * Settings and keys are loaded only once that succeeds, so a malformed command line is reported
 * whatever the environment holds.
 */
#include "cmd/glimpsor/sign.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/duration.hpp"
#include "src/config/config.hpp"
#include "src/errors/error.hpp"
#include "src/server/sign_link.hpp"
#include "src/server/signing.hpp"

namespace glimpsor::cmd {
namespace {

constexpr const char* kUsage =
    "usage: glimpsor sign [--key ID] [--expires DURATION] URL [option=value ...]";

int Fail(int status, std::string_view message) {
  // The length goes in as the precision, since a string_view need not end in a null byte.
  std::fprintf(stderr, "glimpsor sign: %.*s\n", static_cast<int>(message.size()), message.data());
  if (status == 2) std::fprintf(stderr, "%s\n", kUsage);
  return status;
}

// The message of a refusal, without the error record around it.
template <class R>
std::string Message(const R& result) {
  const errors::Error* e = errors::AsError(result.Failure());
  return e ? e->msg : result.Reason();
}

}  // namespace

int SignCmd(int argc, const char* const* args) {
  std::optional<std::string> key;
  std::chrono::nanoseconds life = std::chrono::seconds(server::kDefaultLinkLife);
  server::LinkParameters params;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = args[i];
    // "--flag value" or "--flag=value".
    auto flag = [&](std::string_view name) -> std::optional<std::string_view> {
      if (arg == name) {
        if (i + 1 >= argc) return std::nullopt;
        // Moving i makes the loop skip the value; the next word is taken even when it starts with
        // "--".
        return std::string_view(args[++i]);
      }
      if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')
        return arg.substr(name.size() + 1);
      return std::nullopt;
    };
    if (arg == "--key" || arg.starts_with("--key=")) {
      const auto v = flag("--key");
      if (!v) return Fail(2, "--key needs a key id");
      key = std::string(*v);
    } else if (arg == "--expires" || arg.starts_with("--expires=")) {
      const auto v = flag("--expires");
      const auto d = v ? core::ParseDuration(*v) : std::nullopt;
      // A duration of 1.5 s leaves a remainder of 500 ms and is refused, so the later cast to
      // seconds loses nothing.
      if (!d || *d % std::chrono::seconds(1) != std::chrono::nanoseconds::zero())
        return Fail(2, "--expires needs a duration in whole seconds (30m, 1h, 168h)");
      life = *d;
    } else if (arg.starts_with("--")) {
      return Fail(2, "unknown flag " + std::string(arg));
    } else if (params.empty()) {
      params.emplace_back("url", std::string(arg));
    } else {
      // Splits at the first "=": "a=b=c" gives "a" and "b=c", "a=" gives an empty value, and "=c"
      // is refused.
      const std::size_t eq = arg.find('=');
      if (eq == std::string_view::npos || eq == 0)
        return Fail(2, "an option is written option=value, not " + std::string(arg));
      params.emplace_back(std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1)));
    }
  }
  if (params.empty()) return Fail(2, "no page address is given");

  const config::Settings settings = config::Load();
  auto keys = server::SigningKeys::New(settings.signing_keys, nullptr);
  if (!keys) return Fail(1, Message(keys));
  // A successful result can still hold a null pointer, which must be ruled out before **keys is
  // read below.
  if (!*keys) return Fail(1, std::string(server::kSigningSetting) + " is not set");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(life).count();
  auto made = server::MakeSignedLink(**keys, settings, params, key, seconds, server::UnixNow());
  if (!made) return Fail(1, Message(made));
  std::printf("%s\n", made->link.c_str());
  return 0;
}

}  // namespace glimpsor::cmd
