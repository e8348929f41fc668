// The request and response types the router, the middleware and the endpoints work on.
//
// They carry no transport: the connection code turns each parsed HTTP/1.1 message into a
// `Request`, runs the handler coroutine with a `ResponseWriter`, and sends what the writer holds
// once the handler has returned. Handlers are coroutines (`asio::awaitable<void>`), so a handler
// that waits for a capture suspends instead of blocking an I/O thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/context.hpp"

namespace glimpsor::server {

namespace asio = boost::asio;

// A header table: names compare without regard to letter case, a name may have several values,
// and the order of insertion is kept.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`; empty text when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Field>& Fields() const { return fields_; }
  std::vector<Field>& Fields() { return fields_; }

  static bool SameName(std::string_view a, std::string_view b);

 private:
  static constexpr std::size_t kUsualFields = 14;
  std::vector<Field> fields_;
};

// Query parameters: each name with its values in the order they appeared.
using Query = std::map<std::string, std::vector<std::string>>;

// Parses a raw query string ("a=1&b=x+y&a=2"): pairs split on "&", names and values
// percent-decoded with "+" read as a blank. A pair with a malformed escape is left out.
Query ParseQuery(std::string_view raw);

// What was received: the parts of one HTTP request.
struct Message {
  std::string method;
  std::string target;  // the request target as received
  std::string path;    // the decoded URL path
  std::string raw_query;
  Headers header;
  // The body as read, kept once: everything that holds on to it (the request's copies, the
  // context value of the log handler) shares this one text. Null when there was none.
  std::shared_ptr<const std::string> body;
  std::string remote_addr;  // the peer as host:port ("[::1]:5000" for IPv6)
};

// One request as handlers see it: the received message plus the request's context. Copies share
// the message (so header changes made by one wrapper are seen by the ones inside it); a wrapper
// that adds a context value hands its inner handler a copy with the extended context.
class Request {
 public:
  Request() : msg_(std::make_shared<Message>()) {}
  Request(core::Context ctx, std::shared_ptr<Message> msg)
      : ctx_(std::move(ctx)), msg_(std::move(msg)) {}

  const core::Context& Ctx() const { return ctx_; }
  Request WithContext(core::Context ctx) const { return Request(std::move(ctx), msg_); }

  const std::string& Method() const { return msg_->method; }
  const std::string& Path() const { return msg_->path; }
  const std::string& RawQuery() const { return msg_->raw_query; }
  Query QueryParams() const { return ParseQuery(msg_->raw_query); }
  Headers& Header() const { return msg_->header; }
  // The body's text; empty when there was none.
  const std::string& Body() const;
  // The one shared body (null when there was none), for what keeps it beyond this request value.
  const std::shared_ptr<const std::string>& SharedBody() const { return msg_->body; }
  const std::string& RemoteAddr() const { return msg_->remote_addr; }
  Message& Msg() const { return *msg_; }

 private:
  core::Context ctx_;
  std::shared_ptr<Message> msg_;
};

// Bytes that stay valid for as long as `owner` lives. A response body refers to them, shared with
// whatever else holds the owner (a kept image), instead of holding a copy of its own.
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

// Collects the response. Like a streaming writer, the status is fixed by the first WriteHeader
// (or the first Write, which implies 200) and header changes made after that are not sent; body
// bytes accumulate and go out when the handler has returned.
class ResponseWriter {
 public:
  // The live table. After WriteHeader it starts as a copy of what was sent, and changes to it no
  // longer reach the wire.
  Headers& Header();
  void WriteHeader(int status);
  void Write(std::string_view p);
  void Write(const char* p) { Write(std::string_view(p)); }
  // Takes the bytes over without copying them when nothing was written before (a captured image
  // goes out in the buffer it was decoded into).
  void Write(std::string&& p);
  // The body refers to `bytes`, which `owner` keeps valid, without copying them when nothing was
  // written before: however many responses send one image, it is held once. Written after other
  // bytes (or followed by more), they are copied like any other.
  void Write(SharedBytes p);

  bool HeaderWritten() const { return status_ != 0; }
  // The status to send: 200 when the handler wrote nothing.
  int Status() const { return status_ == 0 ? 200 : status_; }
  // The header to send: as it was at WriteHeader, or the live table when nothing was written.
  const Headers& SentHeader() const { return status_ == 0 ? header_ : sent_; }
  // The body's bytes, valid until the next Write or TakeBody.
  std::string_view Body() const { return shared_.owner ? shared_.bytes : body_; }
  // Hands the body over to the transport, leaving it empty: the bytes referred to with their
  // owner, or the written ones in a buffer of their own (moved, not copied).
  SharedBytes TakeBody();

 private:
  // Turns a body that refers to shared bytes into one of its own, so that more can be appended.
  void Own();

  Headers header_;
  Headers sent_;
  int status_ = 0;
  bool live_after_sent_ = false;  // header_ holds the copy made after WriteHeader
  std::string body_;
  SharedBytes shared_;  // the body, when it refers to shared bytes (body_ is empty then)
};

// A request handler: a coroutine that answers one request.
using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request)>;

}  // namespace glimpsor::server
