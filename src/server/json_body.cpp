#include "src/server/json_body.hpp"

#include "lib/core/text.hpp"

#include <set>
#include <string>
#include <vector>

namespace glimpsor::server {
namespace {

// Thrown out of the parser's callback to stop it at the first fault; caught in ReadJsonObject.
struct Refused {
  std::string message;
};

std::string Size(std::size_t n) {
  return std::to_string(n).append(" bytes");
}

}  // namespace

errors::Result<core::Json> ReadJsonObject(std::string_view text, std::source_location where) {
  // The members seen so far in each object being read, and the name each was read under.
  std::vector<std::set<std::string>> seen;
  std::vector<std::string> names;
  std::string pending;  // the name of the member whose value is read next
  auto check = [&](int depth, core::Json::parse_event_t event, core::Json& parsed) {
    using E = core::Json::parse_event_t;
    if (depth > kMaxJsonDepth) {
      throw Refused{"invalid JSON body: nested deeper than " + std::to_string(kMaxJsonDepth) +
                    " levels"};
    }
    switch (event) {
      case E::object_start:
        seen.emplace_back();
        names.push_back(pending);
        break;
      case E::object_end:
        seen.pop_back();
        names.pop_back();
        break;
      case E::key: {
        pending = parsed.get<std::string>();
        if (!seen.empty() && !seen.back().insert(pending).second) {
          std::string path;
          for (std::size_t i = 1; i < names.size(); ++i)
            path += names[i] + ".";
          throw Refused{"duplicate member: " + path + pending};
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  core::Json doc;
  try {
    doc = core::Json::parse(text.begin(), text.end(), check);
  } catch (const Refused& r) {
    return errors::Share(errors::New(errors::ErrInvalidParameter, r.message, where));
  } catch (const core::Json::parse_error& e) {
    return errors::Share(
        errors::New(errors::ErrInvalidParameter,
                    "invalid JSON body: syntax error at byte " + std::to_string(e.byte), where));
  } catch (const core::Json::exception&) {
    // The parser's one other refusal: a number no double holds (1e999).
    return errors::Share(errors::New(errors::ErrInvalidParameter,
                                     "invalid JSON body: a number out of range", where));
  }
  if (!doc.is_object()) {
    return errors::Share(
        errors::New(errors::ErrInvalidParameter, "invalid JSON body: not an object", where));
  }
  return doc;
}

core::Json LoggedJsonBody(std::string_view text) {
  core::Json doc = core::Json::parse(text.begin(), text.end(), nullptr, false);
  if (!doc.is_object()) return Size(text.size());
  core::Json out = core::Json::object();
  for (const auto& [name, value] : doc.items()) {
    out[name] =
        Size(value.is_string() ? value.get_ref<const std::string&>().size() : value.dump().size());
  }
  return out;
}

bool DeclaresJson(std::string_view content_type) {
  return core::EqualFold(core::TrimBlanks(content_type.substr(0, content_type.find(';'))),
                         "application/json");
}

}  // namespace glimpsor::server
