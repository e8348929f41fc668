// GET /openapi.json: the service's API described in OpenAPI 3.1, made from the route table and
// the image endpoint's parameter table (the query's parameters and the JSON body's schema), so
// that a route or an option cannot be left out of it.
#include <map>
#include <string>

#include "lib/core/json.hpp"
#include "lib/core/text.hpp"
#include "src/server/endpoints.hpp"
#include "src/server/openapi.hpp"
#include "src/server/options.hpp"
#include "src/server/routes.hpp"
#include "src/server/signing.hpp"

namespace glimpsor::server {
namespace {

using Json = core::OrderedJson;

// Builds a reference into the document's components: Ref("Error") gives {"$ref":
// "#/components/schemas/Error"}. The name has to be one of the keys that Schemas() returns; a name
// it lacks still compiles and leaves a reference that resolves to nothing.
Json Ref(std::string_view schema) {
  return Json{{"$ref", "#/components/schemas/" + std::string(schema)}};
}

// Wraps a schema as a response whose content is application/json. The schema is taken by value and
// moved in, so a caller that needs it again has to pass a copy.
Json JsonBody(std::string_view description, Json schema) {
  return Json{{"description", description},
              {"content", Json{{"application/json", Json{{"schema", std::move(schema)}}}}}};
}

// Error responses differ in their description alone. Their bodies share the Error schema, so a
// change to the shape of the error document is made once, in Schemas().
Json ErrorBody(std::string_view description) {
  return JsonBody(description, Ref("Error"));
}

// Describes the query of an image request. The url entry is written out by hand because it is not
// a row of CaptureParameters(); its text comes from the first row of TargetMembers(), so url has
// to stay first in that table. The other entries keep the order of the parameter table.
Json ImageParameters() {
  Json params = Json::array();
  params.push_back(Json{{"name", "url"},
                        {"in", "query"},
                        {"required", true},
                        {"description", TargetMembers().front().description},
                        {"schema", Json{{"type", "string"}, {"format", "uri"}}}});
  for (const Parameter& p : CaptureParameters()) {
    // Rows that a query cannot carry, such as headers, css or header_template, are left out here
    // and appear in the schema of the JSON body instead.
    if (!p.in_query) continue;
    params.push_back(Json{{"name", p.name},
                          {"in", "query"},
                          {"required", false},
                          {"description", p.description},
                          {"schema", p.schema}});
  }
  return params;
}

Json ImageOperation() {
  // The content of the 200 response has one entry per format, keyed by its content type. The list
  // of formats below is written by hand, so a format added to pool::ImageFormat is documented only
  // once it is added here too.
  Json images = Json::object();
  for (auto f : {pool::ImageFormat::Png, pool::ImageFormat::Jpeg, pool::ImageFormat::Webp,
                 pool::ImageFormat::Pdf}) {
    images[std::string(pool::ContentType(f))] =
        Json{{"schema",
              Json{{"type", "string"}, {"contentMediaType", std::string(pool::ContentType(f))}}}};
  }
  return Json{
      {"summary", "Capture a web page as an image"},
      {"description",
       "Queues a capture of the page for the service's workers and answers with the image. Any "
       "option left out keeps the default picture: the service's viewport at scale 1, the page's "
       "content element, PNG."},
      {"parameters", ImageParameters()},
      // A token only when the service is configured with some: no scheme at all is one choice.
      {"security", Json::array({Json::object(), Json{{"bearer", Json::array()}},
                                Json{{"query", Json::array()}}})},
      {"responses",
       Json{{"200", Json{{"description", "The image, in the format asked for."},
                         {"content", std::move(images)}}},
            {"304", Json{{"description",
                          "Not modified: If-None-Match named the entity tag of the "
                          "cached image (only while a cache is configured)."}}},
            {"400", ErrorBody("An invalid target or option (InvalidParameter).")},
            {"401", ErrorBody("The service asks for an access token and the request has no valid "
                              "one, or a signed link expired or does not match (Unauthorized).")},
            {"429", ErrorBody("This client has as many captures waiting as it may, or has "
                              "presented too many wrong access tokens this second "
                              "(TooManyRequests); try again after Retry-After.")},
            {"500", ErrorBody("The capture failed or the request ran out of time.")},
            {"503", ErrorBody("No capture can be taken now (Unavailable, Maintenance).")}}}};
}

// POST /sign: the image query's parameters, plus the key and the link's life.
Json SignOperation() {
  // Starts from the image query's own parameters, so an option added to that query shows up here
  // without a change.
  Json params = ImageParameters();
  params.push_back(Json{{"name", "key"},
                        {"in", "query"},
                        {"required", false},
                        {"description", "The id of the signing key (default: the first one)."},
                        {"schema", Json{{"type", "string"}, {"maxLength", kMaxKeyID}}}});
  params.push_back(Json{{"name", "expires_in"},
                        {"in", "query"},
                        {"required", false},
                        {"description",
                         "Seconds from now until the link expires (default 3600), at most the "
                         "service's GLIMPSOR_SIGNING_MAX_AGE."},
                        {"schema", Json{{"type", "integer"}, {"minimum", 1}}}});
  // The same request as a JSON body: each parameter a member.
  Json members = Json::object();
  // Turns the parameter list into object properties: the name becomes the key and the description
  // goes inside the schema, since a property has no place for it elsewhere. For expires_in this
  // gives type integer, minimum 1 and the description in one object. The schema is copied, so
  // params stays whole for its own use below.
  for (const Json& param : params) {
    Json schema = param["schema"];
    schema["description"] = param["description"];
    members[param["name"].get<std::string>()] = std::move(schema);
  }
  // Here url is the one required member, as it is the one parameter above with required set to
  // true.
  Json body = Json{{"type", "object"},
                   {"required", Json::array({"url"})},
                   {"properties", std::move(members)},
                   {"additionalProperties", false}};
  Json link = Json{{"type", "object"},
                   {"required", Json::array({"link", "expires"})},
                   {"properties", Json{{"link", Json{{"type", "string"}}},
                                       {"expires", Json{{"type", "integer"}}}}}};
  // Here params, body and link are moved from, so the loop that reads params has to come before
  // this. The request body is marked optional because the same values may come in the query.
  return Json{
      {"summary", "Make a signed link to an image"},
      {"description",
       "Signs the capture request with one of the service's signing keys: GET of the link is "
       "admitted without an access token until it expires, and any change to it breaks its "
       "signature."},
      {"parameters", std::move(params)},
      {"requestBody",
       Json{{"required", false},
            {"content", Json{{"application/json", Json{{"schema", std::move(body)}}}}}}},
      {"security", Json::array({Json::object(), Json{{"bearer", Json::array()}},
                                Json{{"query", Json::array()}}})},
      {"responses",
       Json{{"200", JsonBody("The link (path and query) and when it expires (Unix seconds).",
                             std::move(link))},
            {"400", ErrorBody("An invalid target or option, an option no link can carry, an "
                              "unknown key or life (InvalidParameter).")},
            {"401", ErrorBody("The service asks for an access token and the request has no valid "
                              "one (Unauthorized).")},
            {"404", ErrorBody("The service has no signing key (NotFound).")}}}};
}

// The JSON capture request: url or html, and every row of the parameter table by its name, each
// with its description and its schema.
Json CaptureRequestSchema() {
  // Walks both tables without looking at in_query, so the members that only a body can carry are
  // described here. The target's members come first, and the ordered JSON type keeps that order in
  // the output.
  Json props = Json::object();
  for (const auto* table : {&TargetMembers(), &CaptureParameters()}) {
    for (const Parameter& p : *table) {
      // The tables are shared constants, so the schema is copied before the description is added
      // to it.
      Json schema = p.schema;
      schema["description"] = p.description;
      props[std::string(p.name)] = std::move(schema);
    }
  }
  // The two oneOf branches are the two kinds of target. A body with url and base_url matches
  // neither: the first branch forbids base_url and the second needs html. A body with base_url
  // alone matches neither as well.
  return Json{
      {"type", "object"},
      {"description",
       "A capture request: the page's url, or a document's html (with base_url for its relative "
       "links), and any option the query takes, by the same name. Members not listed are refused."},
      {"properties", std::move(props)},
      {"additionalProperties", false},
      {"oneOf", Json::array({Json{{"required", Json::array({"url"})},
                                  {"not", Json{{"required", Json::array({"base_url"})}}}},
                             Json{{"required", Json::array({"html"})}}})}};
}

// POST /: the image endpoint with its request in a JSON body. Its answers are GET /'s, less the
// query's parameters, plus the refusal of a body over its limit.
Json PostImageOperation(Json get) {
  // The argument is a copy of the GET operation, so these edits leave GET's own description as it
  // was. What is not touched here, such as the security choices and the 304, 401 and 429
  // responses, carries over unchanged.
  get["summary"] = "Capture a web page or a document sent in the request as an image";
  get["description"] =
      "As GET /, with the request in a JSON body: the target's headers, cookies, login and the "
      "document's text are taken here only. Nothing is queued before the whole body is read and "
      "valid.";
  // The parameters describe a query, and this request is in the body, so they must not be
  // inherited.
  get.erase("parameters");
  get["requestBody"] =
      Json{{"required", true},
           {"content", Json{{"application/json", Json{{"schema", Ref("CaptureRequest")}}}}}};
  // Replaces the inherited 400, because a body can be wrong in ways a query cannot.
  get["responses"]["400"] = ErrorBody(
      "A body that is not a JSON object, names a member twice or one that is not listed, "
      "or an invalid member (InvalidParameter); another content type (InvalidHeader).");
  get["responses"]["413"] =
      ErrorBody("A body over GLIMPSOR_MAX_REQUEST_BODY bytes (PayloadTooLarge).");
  return get;
}

// Gives an operation with a 200 response and nothing else. Callers that can answer otherwise add
// further statuses to its "responses" afterwards, as the readiness check does with 503.
Json Simple(std::string_view summary, Json ok) {
  return Json{{"summary", summary}, {"responses", Json{{"200", std::move(ok)}}}};
}

// The operation of each endpoint, by endpoint.
std::map<Endpoint, Json> Operations() {
  // The map is keyed by the endpoint's function pointer, the same value a route holds, which is
  // how ApiDocument finds the operation of a route.
  std::map<Endpoint, Json> ops;
  ops[&GetImage] = ImageOperation();
  ops[&PostSign] = SignOperation();
  // GetImage has to be filled in before this line and before the admission entry below. Indexing
  // the map with an endpoint that is not there yet inserts a null instead of failing, and the
  // derived operation would then lack its responses.
  ops[&PostImage] = PostImageOperation(ops[&GetImage]);
  ops[&GetDevices] =
      Simple("The devices a capture may name",
             JsonBody("Every device, with the viewport, scale, emulation and user agent it gives.",
                      Json{{"type", "array"}, {"items", Ref("Device")}}));
  ops[&GetIcon] = Simple("An empty icon", Json{{"description", "No content."}});
  ops[&GetHealthCheck] =
      Simple("The service's name and build", JsonBody("The health document.", Ref("Health")));
  Json ready = Simple("Whether a capture can be taken now",
                      JsonBody("Ready: a live worker and room in the queue.", Ref("Ready")));
  // Both answers use the same schema, so a client can read the worker and queue counts whether or
  // not the service is ready.
  ready["responses"]["503"] = JsonBody("Not ready.", Ref("Ready"));
  ops[&GetReady] = std::move(ready);
  Json stats = Simple("Metrics recorded since the previous read (all: since start)",
                      JsonBody("The metrics document.", Json{{"type", "object"}}));
  // The array is needed around a single entry too, since "parameters" is a list in OpenAPI.
  stats["parameters"] = Json::array(
      {Json{{"name", "all"},
            {"in", "query"},
            {"required", false},
            {"description", "Everything recorded since start (any value but \"false\")."},
            {"schema", Json{{"type", "string"}}},
            {"allowEmptyValue", true}}});
  stats["responses"]["500"] = ErrorBody("The service keeps no metrics (Stats).");
  ops[&GetStats] = std::move(stats);
  Json metrics =
      Simple("Every metric since start, in the Prometheus text format",
             Json{{"description", "The exposition."},
                  {"content", Json{{"text/plain", Json{{"schema", Json{{"type", "string"}}}}}}}});
  metrics["responses"]["500"] = ErrorBody("The service keeps no metrics (Stats).");
  ops[&GetMetrics] = std::move(metrics);
  ops[&GetApiDocument] =
      Simple("This document", JsonBody("The OpenAPI document.", Json{{"type", "object"}}));
  ops[&GetPlayground] =
      Simple("A page to try the image endpoint in a browser",
             Json{{"description", "The page."},
                  {"content", Json{{"text/html", Json{{"schema", Json{{"type", "string"}}}}}}}});
  Json admission = Simple(
      "Whether GET / with the same query would be let in, without capturing anything",
      Json{{"description",
            "Let in. X-Shared-Cache-Key, when present, is a digest of the picture's canonical key: "
            "a proxy may keep the picture under it for every request let in."},
           {"headers",
            Json{{"X-Shared-Cache-Key",
                  Json{{"description",
                        "Present while the image cache is on and shared and the query is a "
                        "valid capture request, not from the service's own browsers."},
                       {"schema", Json{{"type", "string"}, {"pattern", "^[0-9a-f]{64}$"}}}}}}}});
  // The query is the image endpoint's, so its parameters, security choices and 401 are taken from
  // there and stay in step with it.
  admission["parameters"] = ImageParameters();
  admission["security"] = ops[&GetImage]["security"];
  admission["responses"]["401"] = ops[&GetImage]["responses"]["401"];
  // This one is not copied from GET /: the answer there also covers captures waiting in the queue,
  // and admission captures nothing.
  admission["responses"]["429"] = ErrorBody(
      "This client has presented too many wrong access tokens this second (TooManyRequests); try "
      "again after Retry-After.");
  ops[&GetAdmission] = std::move(admission);
  // Only the health checks answer whatever host a request names.
  for (auto& [endpoint, op] : ops) {
    // This runs after the whole map is filled, so an endpoint added above gets its 421 without
    // more work, while one added below this loop would miss it. The two exceptions have to agree
    // with the routes declared Reach::Address.
    if (endpoint == &GetHealthCheck || endpoint == &GetReady) continue;
    op["responses"]["421"] = ErrorBody(
        "The service answers only for the hosts of GLIMPSOR_SERVER_HOSTS, and the request's Host "
        "names another (Misdirected).");
  }
  return ops;
}

Json Schemas() {
  // The code is an object of its own inside the error, for example {"code": {"name": "NotFound",
  // "status": 404}}.
  Json code = Json{{"type", "object"},
                   {"required", Json::array({"name", "status"})},
                   {"properties", Json{{"name", Json{{"type", "string"}}},
                                       {"status", Json{{"type", "integer"}}}}}};
  Json error = Json{
      {"type", "object"},
      {"description", "What went wrong. A maintenance refusal is {\"status\": <text>} instead."},
      {"required", Json::array({"code"})},
      {"properties", Json{{"code", std::move(code)},
                          {"message", Json{{"type", "string"}}},
                          {"procedure", Json{{"type", "string"}}},
                          {"server", Json{{"type", "string"}}},
                          {"time", Json{{"type", "integer"}}}}}};
  Json health = Json{{"type", "object"},
                     {"properties", Json{{"service", Json{{"type", "string"}}},
                                         {"commit_id", Json{{"type", "string"}}},
                                         {"build_time", Json{{"type", "string"}}},
                                         {"health", Json{{"type", "integer"}}}}}};
  // The flag is the one member promised; a client has to cope with the counts being absent.
  Json ready = Json{{"type", "object"},
                    {"required", Json::array({"ready"})},
                    {"properties", Json{{"ready", Json{{"type", "boolean"}}},
                                        {"workers", Json{{"type", "integer"}}},
                                        {"busy", Json{{"type", "integer"}}},
                                        {"queued", Json{{"type", "integer"}}},
                                        {"clients", Json{{"type", "integer"}}}}}};
  Json device = Json{
      {"type", "object"},
      {"required",
       Json::array({"name", "width", "height", "scale", "mobile", "touch", "user_agent"})},
      {"properties",
       Json{{"name", Json{{"type", "string"}}},
            {"width", Json{{"type", "integer"}}},
            {"height", Json{{"type", "integer"}}},
            {"scale", Json{{"type", "number"}}},
            {"mobile", Json{{"type", "boolean"}}},
            {"touch", Json{{"type", "boolean"}}},
            {"user_agent",
             Json{{"type", "string"}, {"description", "Empty: the capturing browser's own."}}}}}};
  // These keys are the names that Ref() is called with, so renaming one means changing its callers
  // as well.
  return Json{{"Error", std::move(error)},
              {"Health", std::move(health)},
              {"Ready", std::move(ready)},
              {"CaptureRequest", CaptureRequestSchema()},
              {"Device", std::move(device)}};
}

}  // namespace

std::string ApiDocument(const config::Settings& settings) {
  // The route table drives the document and the operations are only looked up, so an operation
  // whose endpoint has no route is not printed.
  const std::map<Endpoint, Json> ops = Operations();
  Json paths = Json::object();
  for (const Route& route : Routes()) {
    auto op = ops.find(route.endpoint);
    // A route may have several paths, and each gets its own copy of the operation, because the
    // copy is moved into the document.
    for (std::string_view path : route.paths) {
      // An endpoint without a description here is listed, but with no success documented.
      Json operation =
          op != ops.end()
              ? op->second
              : Json{{"responses", Json{{"default", Json{{"description", "Undocumented."}}}}}};
      // Indexing by path and then by method merges routes that share a path: GET / and POST /
      // become "get" and "post" under "/". OpenAPI's method keys are lower-case, hence the
      // conversion.
      paths[std::string(path)][core::Lower(route.method)] = std::move(operation);
    }
  }
  Json doc = Json{
      {"openapi", "3.1.0"},
      {"info", Json{{"title", "glimpsor"},
                    {"version", settings.service_version},
                    {"description",
                     "Turns web pages into images with headless Chromium. Every path also answers "
                     "OPTIONS with the CORS headers; any other method or path is 404 NotFound."}}},
      {"paths", std::move(paths)},
      {"components",
       Json{{"schemas", Schemas()},
            {"securitySchemes",
             Json{{"bearer", Json{{"type", "http"}, {"scheme", "bearer"}}},
                  {"query", Json{{"type", "apiKey"}, {"in", "query"}, {"name", "token"}}}}}}}};
  return core::Dump(doc) + "\n";
}

// The document is built anew for each request from the tables and the settings. Nothing is
// awaited, but the co_return is still needed to make the function a coroutine.
asio::awaitable<void> GetApiDocument(Service& svc, ResponseWriter& w, Request) {
  w.WriteHeader(200);
  w.Write(ApiDocument(svc.Settings()));
  co_return;
}

}  // namespace glimpsor::server
