// The image endpoint's query, or the JSON body of POST /, read into one capture request: the page
// address ("url", or a document's "html") and the options of the picture, each a row of one
// table. The same table describes the parameters and the body's schema in the service's API
// document (openapi.cpp) and the playground's form (ui.cpp), so they cannot drift apart.
//
// Every option is optional and an absent one keeps the default picture; in a query, unknown
// parameters are ignored and a repeated one counts with its first value, while a JSON body is
// refused for a member it should not name. A value out of range or of the wrong form is refused
// with InvalidParameter "invalid <parameter>: <value as given, cut at 64 characters>" (for a
// secret row, a reason that does not repeat the value), before anything is queued.
#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/json.hpp"
#include "src/config/config.hpp"
#include "src/errors/result.hpp"
#include "src/pool/request.hpp"
#include "src/server/http.hpp"

namespace glimpsor::server {

// One query parameter of the image endpoint.
struct Parameter {
  std::string_view name;
  std::string_view description;
  // Its JSON schema ("type", and "minimum"/"maximum", "maxLength" or "enum"), as the API document
  // states it.
  core::OrderedJson schema;
  // Reads `value` into `options`; false when it is not a valid value.
  std::function<bool(std::string_view value, pool::CaptureOptions& options)> read;
  // Whether the query takes it. Members whose value is a list, an object or a long text are read
  // from a JSON body only.
  bool in_query = true;
  // A secret member (header values, cookies, a password, a document): its value never appears in
  // an error message nor in the log.
  bool secret = false;
  // Reads the member's value in a JSON body into `options`, returning "" when it is valid, else
  // what follows "invalid <name>: " in the error. When empty, a string, number or boolean value is
  // read by `read` as its text.
  std::function<std::string(const core::Json& value, pool::CaptureOptions& options)> read_json{};
  // Read before every other row, so that what those set overrides what this one set, in whatever
  // order the request gives them (a device's viewport and an explicit width).
  bool preset = false;
};

// The options, in the order they are read and documented ("url" is not among them).
const std::vector<Parameter>& CaptureParameters();

// The capture request of an image query. Fails with InvalidParameter: "invalid target url: " and
// the address without its credentials when "url" is missing or not an http(s) address with a
// host, else "invalid <parameter>: <value>" for the first option in table order that is invalid.
// The error names `where` (the endpoint answering it) as its procedure.
errors::Result<pool::CaptureRequest> ParseCaptureRequest(
    const Query& query, std::source_location where = std::source_location::current());

// ParseCaptureRequest, then CheckPdf, then what `settings` bound: a viewport whose device pixels
// (`width` x `scale` by `height` x `scale`) exceed the pixel budget, or, for webp, one whose side
// exceeds the format's 16383 pixels, fails with InvalidParameter, before any capture is queued.
errors::Result<pool::CaptureRequest> ParseCaptureRequest(
    const Query& query, const config::Settings& settings,
    std::source_location where = std::source_location::current());

// What the rows cannot check alone for a request of format pdf: no option of pictures only
// (selector, full_page, omit_background, quality, scale: "invalid <name>: not for pdf"), and
// margins within the paper (each at most half its side, the two of a side leaving room between
// them). Success for the other formats. Every reader of a capture request calls it once all
// options are read.
errors::Status CheckPdf(const pool::CaptureOptions& options,
                        std::source_location where = std::source_location::current());
// The capture request of a JSON body (POST /): an object with "url" (an address, as the query's),
// or "html" (the document's text) with an optional "base_url" (the http(s) address its relative
// links resolve against and whose origin it is loaded from), and any row of CaptureParameters()
// by its name. A row without `read_json` takes a string, a number or a boolean, read as the
// query's text ("640", "true"); then the bounds of `settings` as for a query. Fails with
// InvalidParameter, before anything is queued: "unknown member: <name>", "missing member: url or
// html", "url and html exclude each other", "invalid <member>: <reason>" (the value, cut at 64
// characters, for a member that is not secret; never the value of a secret one). A document
// without base_url has no origin: headers, a login or a cookie without a domain are refused.
errors::Result<pool::CaptureRequest> ParseCaptureRequest(
    const core::Json& body, const config::Settings& settings,
    std::source_location where = std::source_location::current());

// The members of a JSON capture request that are not rows of CaptureParameters(), in the order
// the API document and the playground list them: url, html, base_url. `read` is unset.
const std::vector<Parameter>& TargetMembers();

// `text` cut after its first `n` characters (UTF-8 sequences are not split).
std::string CutCharacters(std::string_view text, std::size_t n);

}  // namespace glimpsor::server
