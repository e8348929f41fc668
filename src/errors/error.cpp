/*
 * Builds the error records and turns them into JSON. New stamps a record with time, host and
 * calling function; Wrap starts from New and then lets an inner record's code and time win, so
 * both survive any number of wraps. Json follows the cause chain recursively, and Text is its
 * dump.
 */
#include "src/errors/error.hpp"

#include <chrono>
#include <string_view>

#include "lib/core/host.hpp"

namespace glimpsor::errors {

Err Plain(std::string msg, Err cause) {
  return std::make_shared<const PlainError>(std::move(msg), std::move(cause));
}

core::OrderedJson ErrorString::Json() const {
  core::OrderedJson j = core::OrderedJson::object();
  if (!msg.empty()) j["message"] = msg;
  return j;
}

std::string ErrorString::Text() const {
  return core::Dump(Json());
}

core::OrderedJson Error::Json() const {
  core::OrderedJson j = core::OrderedJson::object();
  core::OrderedJson c = core::OrderedJson::object();
  if (!code.name.empty()) c["name"] = code.name;
  if (code.status != 0) c["status"] = code.status;
  j["code"] = std::move(c);
  if (!msg.empty()) j["message"] = msg;
  if (!proc.empty()) j["procedure"] = proc;
  if (!svr.empty()) j["server"] = svr;
  if (time != 0) j["time"] = time;
  if (err) {
    // Known types nest as JSON objects; going through Text here would embed their JSON as an
    // escaped string.
    if (const auto* e = dynamic_cast<const Error*>(err.get())) {
      j["error"] = e->Json();
    } else if (const auto* s = dynamic_cast<const ErrorString*>(err.get())) {
      j["error"] = s->Json();
    } else {
      j["error"] = ErrorString(err->Text()).Json();
    }
  }
  return j;
}

std::string Error::Text() const {
  return core::Dump(Json());
}

const Error* AsError(const Err& e) {
  // Looks at the outermost error only and does not follow Unwrap; a null pointer casts to nullptr.
  return dynamic_cast<const Error*>(e.get());
}

std::string ProcName(const std::source_location& where) {
  std::string_view fn = where.function_name();
  // The name ends at the first "(" outside template arguments and parentheses; the return type,
  // if any, is separated from it by the last blank at that level.
  int depth = 0;
  // For "int glimpsor::server::Run(int)", start moves past the blank after "int" and end stops at
  // "(", leaving "glimpsor::server::Run", returned as "server::Run". Blanks inside template
  // arguments are skipped because depth is above 0 there.
  std::size_t start = 0, end = fn.size();
  for (std::size_t i = 0; i < fn.size(); ++i) {
    char c = fn[i];
    if (c == '<') {
      ++depth;
    } else if (c == '(') {
      if (depth == 0) {
        end = i;
        break;
      }
      ++depth;
    } else if (c == '>' || c == ')') {
      --depth;
    } else if (c == ' ' && depth == 0) {
      start = i + 1;
    }
  }
  std::string_view name = fn.substr(start, end - start);
  constexpr std::string_view kTop = "glimpsor::";
  if (name.starts_with(kTop)) name.remove_prefix(kTop.size());
  return std::string(name);
}

Error New(const Code& code, std::string msg, std::source_location where) {
  Error e;
  auto now = std::chrono::system_clock::now();
  e.code.name = code.name;
  e.code.status = code.status >= 200 && code.status <= 511 ? code.status : 500;
  e.msg = std::move(msg);
  e.time = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  e.proc = ProcName(where);
  e.svr = core::HostName();
  return e;
}

Error Wrap(const Err& cause, const Code& code, std::string msg, std::source_location where) {
  Error e = New(code, std::move(msg), where);
  if (const Error* inner = AsError(cause)) {
    e.err = cause;
    e.time = inner->time;
    // A NotFound 404 wrapped with ErrServer still answers 404; only the message, procedure and
    // host come from this call.
    e.code = inner->code;
  } else if (dynamic_cast<const ErrorString*>(cause.get()) != nullptr) {
    e.err = cause;  // already in the nested form, and its type may matter to callers
  } else if (cause) {
    // Only the text survives, so Is can no longer find the plain cause's type or what it wrapped.
    // A null cause leaves err empty.
    e.err = std::make_shared<const ErrorString>(cause->Text());
  }
  return e;
}

std::optional<Error> Context(const core::Context& ctx) {
  // Makes the recorded procedure this function, not its caller.
  static const auto here = std::source_location::current();
  switch (ctx.End()) {
    case core::End::None:
      return std::nullopt;
    case core::End::Canceled:
      return New(ErrContextCanceled, "context canceled", here);
    case core::End::DeadlineExceeded:
      return New(ErrContextTimeout, "context timeout exceeded", here);
    case core::End::Other:
      break;
  }
  return New(ErrContextTerminated, "context terminated", here);
}

}  // namespace glimpsor::errors
