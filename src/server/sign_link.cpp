// POST /sign, and the making of a signed link it shares with `glimpsor sign`.
#include "src/server/sign_link.hpp"

#include <chrono>

#include "src/server/endpoints.hpp"
#include "src/server/json_body.hpp"
#include "src/server/options.hpp"
#include "src/server/respond.hpp"

namespace glimpsor::server {
namespace {

// The parameters of POST /sign's query that are not the capture request's.
constexpr std::string_view kKeyIDParameter = "key";
constexpr std::string_view kLifeParameter = "expires_in";
constexpr std::string_view kTokenParameter = "token";

errors::Err Invalid(std::string message, std::source_location where) {
  return errors::Share(errors::New(errors::ErrInvalidParameter, std::move(message), where));
}

// Whether a link can carry a parameter named `name`.
bool Carried(std::string_view name) {
  if (name == "url") return true;
  for (const Parameter& p : CaptureParameters()) {
    if (p.name == name) return p.in_query;
  }
  return false;
}

// What POST /sign asks for: the capture request's parameters, the key's id and the link's life.
struct SignRequest {
  LinkParameters params;
  std::optional<std::string> key_id;
  std::int64_t life = kDefaultLinkLife;
};

// Reads one parameter of POST /sign into `out`; InvalidParameter when the life is not a number.
errors::Status Read(std::string_view name, std::string value, SignRequest& out,
                    std::source_location where) {
  if (name == kKeyIDParameter) {
    out.key_id = std::move(value);
  } else if (name == kLifeParameter) {
    const std::optional<std::int64_t> n = config::ParseInt(value);
    if (!n) return Invalid("invalid expires_in: " + CutCharacters(value, 64), where);
    out.life = *n;
  } else {
    out.params.emplace_back(std::string(name), std::move(value));
  }
  return {};
}

// The request of a query: each parameter once, the request's own token left out.
errors::Result<SignRequest> FromQuery(const Query& query, std::source_location where) {
  SignRequest out;
  for (const auto& [name, values] : query) {
    if (values.size() > 1) {
      return Invalid("invalid " + CutCharacters(name, 64) + ": given more than once", where);
    }
    if (name == kTokenParameter) continue;  // the credential of this request, not of the link's
    if (auto s = Read(name, values.empty() ? std::string() : values.front(), out, where); !s) {
      return s.Failure();
    }
  }
  return out;
}

// The request of a JSON body, as POST / takes it: each member a string, a number or a boolean,
// read as the query's text; a member of any other kind is no option a link can carry.
errors::Result<SignRequest> FromJson(std::string_view body, std::source_location where) {
  errors::Result<core::Json> doc = ReadJsonObject(body, where);
  if (!doc) return doc.Failure();
  SignRequest out;
  for (const auto& [name, value] : doc->items()) {
    std::string text;
    if (value.is_string()) {
      text = value.get<std::string>();
    } else if (value.is_boolean() || value.is_number()) {
      text = value.dump();
    } else {
      return Invalid("invalid " + CutCharacters(name, 64) + ": not an option a link can carry",
                     where);
    }
    if (auto s = Read(name, std::move(text), out, where); !s) return s.Failure();
  }
  return out;
}

}  // namespace

errors::Result<MadeLink> MakeSignedLink(const SigningKeys& keys, const config::Settings& settings,
                                        const LinkParameters& params,
                                        const std::optional<std::string>& key_id, std::int64_t life,
                                        std::int64_t now, std::source_location where) {
  Query query;
  for (const auto& [name, value] : params) {
    if (!Carried(name))
      return Invalid("invalid " + CutCharacters(name, 64) + ": not an option a link can carry",
                     where);
    if (query.contains(name)) return Invalid("invalid " + name + ": given more than once", where);
    query[name].push_back(value);
  }
  auto request = ParseCaptureRequest(query, settings, where);
  if (!request) return request.Failure();
  const std::optional<SigningKey> key = key_id ? keys.Find(*key_id) : keys.First();
  if (!key) return Invalid("invalid key: no signing key has this id", where);
  const auto max_age = std::chrono::duration_cast<std::chrono::seconds>(settings.signing_max_age);
  if (life < 1 || life > max_age.count()) {
    return Invalid("invalid expires_in: " + std::to_string(life) + " is not from 1 to " +
                       std::to_string(max_age.count()) + " seconds",
                   where);
  }
  std::string link = SignLink(params, *key, now + life);
  if (link.empty())
    return errors::Share(errors::New(errors::ErrServer, "unable to sign the link", where));
  return MadeLink{std::move(link), now + life};
}

asio::awaitable<void> PostSign(Service& svc, ResponseWriter& w, Request r) {
  const std::source_location where = std::source_location::current();
  const std::shared_ptr<const SigningKeys>& keys = svc.Signing();
  if (!keys) {
    co_return RespondError(
        svc, errors::Share(errors::New(errors::ErrNotFound, "no signing key is configured", where)),
        w, r);
  }
  // A JSON body holds the request, as POST / takes it; else the query does.
  const errors::Result<SignRequest> asked = DeclaresJson(r.Header().Get("Content-Type"))
                                                ? FromJson(r.Body(), where)
                                                : FromQuery(r.QueryParams(), where);
  if (!asked) co_return RespondError(svc, asked.Failure(), w, r);
  auto made = MakeSignedLink(*keys, svc.Settings(), asked->params, asked->key_id, asked->life,
                             UnixNow(), where);
  if (!made) co_return RespondError(svc, made.Failure(), w, r);
  core::OrderedJson doc = core::OrderedJson::object();
  doc["link"] = made->link;
  doc["expires"] = made->expires;
  w.WriteHeader(200);
  w.Write(core::Dump(doc) + "\n");
}

}  // namespace glimpsor::server
