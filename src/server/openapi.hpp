// The service's API as an OpenAPI 3.1 document: every GET route of the route table (routes.hpp)
// with its responses, the image endpoint's parameters from its parameter table (options.hpp),
// the image content types and the error document's schema.
#pragma once

#include <string>

#include "src/config/config.hpp"

namespace glimpsor::server {

// The document as compact JSON followed by a line feed; its version is the service's.
std::string ApiDocument(const config::Settings& settings);

}  // namespace glimpsor::server
