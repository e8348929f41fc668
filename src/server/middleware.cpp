// The request middleware chain: header (with the Host check), log, trace, stats, token and context
// handlers.
//
// Each constructor returns a small lambda that forwards to a coroutine function. The coroutine
// refers to what the lambda holds (the handler it wraps, the route's operation and method) instead
// of copying it, which for the wrapped handler would copy the rest of the chain on every request:
// a chain outlives the requests it runs, since the router holds every chain and the server ends
// the transport, and with it every request, before it lets the router go. Everything else the
// coroutine takes by value.
#include "src/server/middleware.hpp"

#include <opentracing/ext/tags.h>
#include <opentracing/propagation.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <chrono>

#include "lib/core/duration.hpp"
#include "lib/core/host.hpp"
#include "lib/core/text.hpp"
#include "src/config/config.hpp"
#include "src/errors/request.hpp"
#include "src/server/access_tokens.hpp"
#include "src/server/client.hpp"
#include "src/server/failed_attempts.hpp"
#include "src/server/hosts.hpp"
#include "src/server/json_body.hpp"
#include "src/server/respond.hpp"
#include "src/server/signing.hpp"
#include "src/stats/tracer/propagation.hpp"
#include "src/stats/tracer/tracer.hpp"

namespace glimpsor::server {
namespace {

using core::Json;

const std::string kAllowHeaders =
    "Origin, X-Requested-With, X-HTTP-Method-Override, Content-Type, Accept, Referer, User-Agent, "
    "X-Quorvant-Auth-Token, X-Quorvant-App-Name, X-Quorvant-Account-Id";
// With access tokens on, a page of another origin may send its token as a header too.
const std::string kAllowHeadersWithTokens = kAllowHeaders + ", Authorization";
const char* const kAllowMethods = "GET, PUT, POST, DELETE, OPTIONS";

// Whether the host of the "Origin" value is one of `domains` or a sub-domain of one.
bool ServiceOrigin(const std::string& origin, const std::vector<std::string>& domains) {
  if (origin.empty()) return false;
  auto u = boost::urls::parse_absolute_uri(origin);
  if (!u || !u->has_authority()) return false;
  if (u->host_type() != boost::urls::host_type::name) return false;
  std::string host = core::Lower(u->encoded_host());
  if (host.empty()) return false;
  for (const std::string& d : domains) {
    std::string domain = core::Lower(d);
    if (host == domain) return true;
    if (host.size() > domain.size() + 1 && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

// The B3 headers extraction reads. Only these are normalised, in one pass over the header table,
// so a request with many "x-b3…"-like headers costs no more than their number.
constexpr std::string_view kB3Names[] = {"X-B3-TraceId", "X-B3-SpanId", "X-B3-ParentSpanId",
                                         "X-B3-Sampled"};

// A B3 header's value without surrounding double quotes and without a leading "0x".
std::string_view NormalB3Value(std::string_view v) {
  while (!v.empty() && v.front() == '"')
    v.remove_prefix(1);
  while (!v.empty() && v.back() == '"')
    v.remove_suffix(1);
  if (v.starts_with("0x")) v.remove_prefix(2);
  return v;
}

// The request's own trace id: its "X-B3-TraceId" header, normalised as above, when that is 1 to 64
// hexadecimal digits and "-"; otherwise a new one. Anything else could not be used as it is: the
// id names the request's broker routes, where "#" and "*" are wildcards and "." a separator.
std::string RequestTraceID(const Headers& h) {
  const std::string header = h.Get("X-B3-TraceId");
  std::string_view v = NormalB3Value(header);
  const bool usable = !v.empty() && v.size() <= 64 &&
                      v.find_first_not_of("0123456789abcdefABCDEF-") == std::string_view::npos;
  return usable ? std::string(v) : request::NewTraceID();
}

// Whether the context holds a usable (non-empty) trace id already.
bool HasTraceID(const core::Context& ctx) {
  const std::string* id = request::FindTraceID(ctx);
  return id != nullptr && !id->empty();
}

// Each known B3 header is reduced to its first value without surrounding double quotes and
// without a leading "0x"; then the request is marked as sampled.
void NormaliseB3(Headers& h) {
  std::vector<Headers::Field> kept;
  kept.reserve(h.Fields().size() + 1);
  bool seen[std::size(kB3Names)] = {};
  for (auto& f : h.Fields()) {
    std::size_t known = std::size(kB3Names);
    for (std::size_t i = 0; i < std::size(kB3Names); ++i) {
      if (Headers::SameName(f.first, kB3Names[i])) known = i;
    }
    if (known == std::size(kB3Names)) {
      kept.push_back(std::move(f));
      continue;
    }
    if (seen[known]) continue;  // later values of a known header are dropped
    seen[known] = true;
    kept.emplace_back(std::move(f.first), std::string(NormalB3Value(f.second)));
  }
  h.Fields() = std::move(kept);
  h.Set("X-B3-Sampled", "1");
}

// `hosts` is null where any host is served.
asio::awaitable<void> HeaderImpl(Service* s, const ServedHosts* hosts, const Handler* inner,
                                 ResponseWriter& w, Request r) {
  Headers& out = w.Header();
  std::string origin = r.Header().Get("Origin");
  out.Set("Access-Control-Allow-Origin",
          ServiceOrigin(origin, s->Settings().service_domains) ? origin : "*");
  out.Set("Access-Control-Allow-Credentials", "true");
  out.Set("Access-Control-Allow-Headers", s->Tokens() ? kAllowHeadersWithTokens : kAllowHeaders);
  out.Set("Access-Control-Allow-Methods", kAllowMethods);
  out.Set("Vary", "Origin");
  // Before anything else is answered, a preflight included: a request for another host was
  // never meant for this service.
  if (hosts != nullptr && !hosts->Serves(r.Header().Get("Host"))) {
    RespondRefusal(
        *s,
        errors::Share(errors::New(errors::ErrMisdirected,
                                  "this service does not answer for the requested host")),
        w, r);
    co_return;
  }
  if (r.Method() == "OPTIONS") {
    w.WriteHeader(200);
    co_return;
  }
  std::string host = core::HostName();
  if (host.empty()) host = "unknown";
  out.Set("X-Quorvant-Server", host);
  out.Set("X-Service-Instance", host);
  out.Set("Content-Type", "application/json; charset=utf-8");
  const config::Settings& settings = s->Settings();
  out.Set("X-Quorvant-Glimpsor-Version", settings.service_version);
  out.Set("X-Quorvant-Tag", settings.service_commit_id);
  if (settings.service_maintenance) {
    RespondError(*s, errors::Share(errors::New(errors::ErrMaintenance, kMaintenanceText)), w, r);
    co_return;
  }
  auto ctx = core::Context::WithValue(r.Ctx(), request::CtxKeyTraceID, RequestTraceID(r.Header()));
  co_await (*inner)(w, r.WithContext(std::move(ctx)));
}

asio::awaitable<void> LogImpl(Service* s, const Handler* inner, Body body, ResponseWriter& w,
                              Request r) {
  auto start = std::chrono::steady_clock::now();
  // The transport has already read the whole body (within its size limit); the context value
  // shares it rather than copying it. A capture body, which may hold secrets, is left out.
  auto ctx = core::Context::WithValue(
      r.Ctx(), request::CtxKeyRequestBody,
      body == Body::Capture ? std::shared_ptr<const std::string>() : r.SharedBody());
  Request req = r.WithContext(ctx);
  auto log = s->Log();
  // The entry's data is only built when the level lets the entry through.
  if (log && log->Enabled(logger::LvlDebug)) {
    log->Write(ctx, logger::LvlDebug, nullptr,
               Json{{"kind", r.Method()},
                    {"uri", r.Path()},
                    {"query", LoggedQuery(r.QueryParams())},
                    {"remote", r.RemoteAddr()},
                    {"body", body == Body::Capture ? LoggedJsonBody(r.Body()) : Json(r.Body())}},
               "request received");
  }
  co_await (*inner)(w, req);
  log = s->Log();
  if (log && log->Enabled(logger::LvlInfo)) {
    auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    // Member by member: a braced list would build a pair array for each member first.
    Json data = Json::object();
    data["kind"] = r.Method();
    data["uri"] = r.Path();
    data["remote"] = r.RemoteAddr();
    data["latency"] = core::FormatDuration(latency);
    log->Write(ctx, logger::LvlInfo, nullptr, std::move(data), "request processed");
  }
}

asio::awaitable<void> TraceImpl(Service* s, const Handler* inner, const std::string& operation,
                                const std::string& method, ResponseWriter& w, Request r) {
  core::Context ctx = r.Ctx();
  std::shared_ptr<opentracing::Span> span;
  auto tel = s->Tel();
  std::shared_ptr<opentracing::Tracer> tracer = tel->Tracer();
  if (tracer) {
    std::unique_ptr<opentracing::SpanContext> extracted;
    const opentracing::SpanContext* parent = nullptr;
    std::shared_ptr<opentracing::Span> outer = stats::tracer::SpanFromContext(ctx);
    if (outer) {
      parent = &outer->context();
    } else {
      NormaliseB3(r.Header());
      auto res = tracer->Extract(stats::tracer::HTTPHeadersCarrier(r.Header().Fields()));
      if (res) {
        extracted = std::move(*res);
        parent = extracted.get();
      } else if (res.error() != opentracing::span_context_corrupted_error &&
                 res.error() != opentracing::key_not_found_error) {
        if (auto log = s->Log()) {
          log->Write(ctx, logger::LvlError,
                     errors::Share(errors::Wrap(
                         errors::Plain(res.error().message()), errors::ErrInvalidHeader,
                         "unable to extract trace information from headers")),
                     {}, "unable to extract trace information from headers");
        }
      }
    }
    span = SetupSpan(*s, parent, method, operation, r.Path());
    if (span) ctx = stats::tracer::ContextWithSpan(ctx, span);
  }
  // The id the header handler chose stays; without one, the header's (when usable) or a new one.
  if (!HasTraceID(ctx))
    ctx = core::Context::WithValue(ctx, request::CtxKeyTraceID, RequestTraceID(r.Header()));
  try {
    co_await (*inner)(w, r.WithContext(ctx));
  } catch (...) {
    if (span) span->Finish();
    throw;
  }
  if (span) span->Finish();
}

asio::awaitable<void> StatsImpl(Service* s, const Handler* inner, const std::string& operation,
                                const std::string& method, ResponseWriter& w, Request r) {
  auto tel = s->Tel();
  std::shared_ptr<stats::Recorder> rec = tel->Stats();
  auto start = std::chrono::steady_clock::now();
  if (rec) rec->Increment(tel->Metric("requests", method, operation));
  co_await (*inner)(w, std::move(r));
  if (rec) {
    rec->RecordDuration(tel->Metric("latency", method, operation),
                        std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now() - start));
  }
}

// The credential of an "Authorization" value in the Bearer scheme: the scheme's name in any
// letter case, blanks, then the credential with the blanks around it dropped (empty when there
// is none); nullopt for any other scheme.
std::optional<std::string_view> BearerCredential(std::string_view value) {
  constexpr std::string_view kScheme = "Bearer";
  value = core::TrimBlanks(value);
  if (!core::EqualFold(value.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  std::string_view rest = value.substr(kScheme.size());
  if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') return std::nullopt;
  return core::TrimBlanks(rest);
}

// Whole seconds, rounded up, and at least one: a client told to retry sooner would be refused.
std::string RetryAfter(FailedAttempts::Clock::duration d) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return std::to_string(std::max<std::int64_t>(s, 1));
}

// The client whose failed attempts a request counts among: the one named without a token.
std::string AttemptingClient(const Service& s, const Request& r) {
  return ClientName("", r.Header(), s.Settings().client_header, r.RemoteAddr());
}

// Whether `client` is past its failed attempts, in which case the request is answered 429 here.
bool RefusedForFailures(Service& s, const std::string& client, ResponseWriter& w,
                        const Request& r) {
  auto refusal = s.FailedTokenAttempts().Refused(client, FailedAttempts::Clock::now());
  if (!refusal) return false;
  w.Header().Set("Retry-After", RetryAfter(refusal->retry_after));
  RespondRefusal(s,
                 errors::Share(errors::New(errors::ErrTooManyRequests,
                                           "too many failed access token attempts")),
                 w, r, refusal->first ? RefusalLine::Logged : RefusalLine::Quiet);
  return true;
}

asio::awaitable<void> TokenImpl(Service* s, const AccessTokens* tokens, const Handler* inner,
                                ResponseWriter& w, Request r) {
  FailedAttempts& failed = s->FailedTokenAttempts();
  const std::string client = AttemptingClient(*s, r);
  if (RefusedForFailures(*s, client, w, r)) co_return;
  std::optional<std::string> id = tokens->Match(PresentedToken(r));
  if (!id) {
    failed.Failed(client, FailedAttempts::Clock::now());
    w.Header().Set("WWW-Authenticate", "Bearer");
    RespondRefusal(
        *s, errors::Share(errors::New(errors::ErrUnauthorized, "a valid access token is required")),
        w, r);
    co_return;
  }
  co_await (*inner)(
      w, r.WithContext(core::Context::WithValue(r.Ctx(), request::CtxKeyToken, std::move(*id))));
}

// A request that is no signed link goes on to `other` (the token check, or the endpoint).
asio::awaitable<void> SignedImpl(Service* s, const SigningKeys* keys, const Handler* inner,
                                 const Handler* other, ResponseWriter& w, Request r) {
  const Query q = r.QueryParams();
  if (!IsSignedLink(q)) {
    co_await (*other)(w, std::move(r));
    co_return;
  }
  const std::string client = AttemptingClient(*s, r);
  if (RefusedForFailures(*s, client, w, r)) co_return;
  const auto max_age =
      std::chrono::duration_cast<std::chrono::seconds>(s->Settings().signing_max_age);
  LinkVerdict verdict = keys->Check(q, UnixNow(), max_age);
  if (verdict.refusal) {
    if (verdict.failed_attempt)
      s->FailedTokenAttempts().Failed(client, FailedAttempts::Clock::now());
    RespondRefusal(*s, verdict.refusal, w, r);
    co_return;
  }
  co_await (*inner)(w, r.WithContext(core::Context::WithValue(r.Ctx(), request::CtxKeyToken,
                                                              "key:" + verdict.key_id)));
}

asio::awaitable<void> ContextImpl(const Handler* inner, std::chrono::nanoseconds timeout,
                                  ResponseWriter& w, Request r) {
  auto [ctx, cancel] = core::Context::WithTimeout(
      r.Ctx(), std::chrono::duration_cast<core::Clock::duration>(timeout));
  core::Context c = ctx;
  if (!HasTraceID(c))
    c = core::Context::WithValue(c, request::CtxKeyTraceID, RequestTraceID(r.Header()));
  try {
    co_await (*inner)(w, r.WithContext(c));
  } catch (...) {
    cancel();
    throw;
  }
  cancel();
}

}  // namespace

core::Json LoggedQuery(const Query& q) {
  core::Json out = core::Json::object();
  for (const auto& [k, v] : q) {
    const bool secret = core::EqualFold(k, "token") || core::EqualFold(k, kSignatureParameter);
    out[k] = core::Json::array();
    for (const auto& value : v)
      out[k].push_back(secret ? std::string("redacted") : core::WithoutUserinfo(value));
  }
  return out;
}

std::string PresentedToken(const Request& r) {
  const std::string authorization = r.Header().Get("Authorization");
  if (auto bearer = BearerCredential(authorization)) return std::string(*bearer);
  const Query q = r.QueryParams();
  auto it = q.find("token");
  return it != q.end() && !it->second.empty() ? it->second.front() : std::string();
}

Handler HeaderHandler(Service& svc, Handler inner, Reach reach) {
  // Built once for the chain; the lambda owns it.
  std::shared_ptr<const ServedHosts> hosts;
  if (reach == Reach::Named) {
    auto listed = std::make_shared<const ServedHosts>(svc.Settings().server_hosts);
    if (!listed->Any()) hosts = std::move(listed);
  }
  return
      [s = &svc, hosts = std::move(hosts), inner = std::move(inner)](ResponseWriter& w, Request r) {
        return HeaderImpl(s, hosts.get(), &inner, w, std::move(r));
      };
}

Handler LogHandler(Service& svc, Handler inner, Body body) {
  return [s = &svc, inner = std::move(inner), body](ResponseWriter& w, Request r) {
    return LogImpl(s, &inner, body, w, std::move(r));
  };
}

Handler TraceHandler(Service& svc, Handler inner, std::string operation, std::string method) {
  return [s = &svc, inner = std::move(inner), operation = std::move(operation),
          method = std::move(method)](ResponseWriter& w, Request r) {
    return TraceImpl(s, &inner, operation, method, w, std::move(r));
  };
}

Handler StatsHandler(Service& svc, Handler inner, std::string operation, std::string method) {
  return [s = &svc, inner = std::move(inner), operation = std::move(operation),
          method = std::move(method)](ResponseWriter& w, Request r) {
    return StatsImpl(s, &inner, operation, method, w, std::move(r));
  };
}

Handler TokenHandler(Service& svc, Handler inner) {
  if (!svc.Tokens()) return inner;
  // The service owns the tokens and outlives every chain built over it.
  return
      [s = &svc, tokens = svc.Tokens().get(), inner = std::move(inner)](
          ResponseWriter& w, Request r) { return TokenImpl(s, tokens, &inner, w, std::move(r)); };
}

Handler SignedHandler(Service& svc, Handler inner) {
  if (!svc.Signing()) return TokenHandler(svc, std::move(inner));
  Handler other = TokenHandler(svc, inner);
  // The service owns the keys and outlives every chain built over it.
  return [s = &svc, keys = svc.Signing().get(), inner = std::move(inner), other = std::move(other)](
             ResponseWriter& w, Request r) {
    return SignedImpl(s, keys, &inner, &other, w, std::move(r));
  };
}

Handler ContextHandler(Service& svc, Handler inner) {
  std::chrono::nanoseconds timeout = svc.Settings().server_timeout;
  return [inner = std::move(inner), timeout](ResponseWriter& w, Request r) {
    return ContextImpl(&inner, timeout, w, std::move(r));
  };
}

std::shared_ptr<opentracing::Span> SetupSpan(Service& svc, const opentracing::SpanContext* parent,
                                             const std::string& method,
                                             const std::string& operation,
                                             const std::string& path) {
  auto tel = svc.Tel();
  std::shared_ptr<opentracing::Tracer> tracer = tel->Tracer();
  if (!tracer) return nullptr;
  std::unique_ptr<opentracing::Span> span =
      tracer->StartSpan(operation, {opentracing::ChildOf(parent)});
  if (!span) return nullptr;
  span->SetTag(opentracing::ext::component, std::string("glimpsor"));
  span->SetTag(opentracing::ext::http_method, method);
  span->SetTag(opentracing::ext::http_url, path);
  span->SetTag(opentracing::ext::peer_service, operation);
  span->SetTag(opentracing::ext::span_kind, std::string("client"));
  return std::shared_ptr<opentracing::Span>(std::move(span));
}

Handler Chain(Service& svc, const std::string& operation, const std::string& method,
              Handler endpoint, Access access, Reach reach, Body body) {
  std::string m = core::Lower(method);
  Handler h = ContextHandler(svc, std::move(endpoint));
  if (access == Access::Token) h = TokenHandler(svc, std::move(h));
  if (access == Access::Signed) h = SignedHandler(svc, std::move(h));
  const auto tel = svc.Tel();
  if (tel->Stats()) h = StatsHandler(svc, std::move(h), operation, m);
  if (tel->Tracer()) h = TraceHandler(svc, std::move(h), operation, m);
  if (svc.Log()) h = LogHandler(svc, std::move(h), body);
  return HeaderHandler(svc, std::move(h), reach);
}

}  // namespace glimpsor::server
