/*
 * Checks the error records the program makes, how one wraps another, the error drawn from an ended
 * context, the readers of typed context values, and the result types that hold either a value or a
 * failure. Records are checked by their fields and by their JSON text, since both the nesting and
 * the order of members are part of what is promised. Each test builds its own contexts and errors,
 * so none depends on another having run.
 */
#include "src/errors/error.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "lib/core/host.hpp"
#include "src/errors/request.hpp"
#include "src/errors/result.hpp"

using namespace std::chrono_literals;
using core::Context;
using core::Json;
namespace errors = glimpsor::errors;
namespace request = glimpsor::request;

namespace glimpsor::server {
// Sits in a nested namespace so that the recorded procedure can be checked: of
// glimpsor::server::MakeInEndpoint the record keeps server::MakeInEndpoint, without the outer
// namespace.
errors::Error MakeInEndpoint() {
  return errors::New(errors::ErrNotFound, "nope");
}
}  // namespace glimpsor::server

TEST(Error, StatusOutsideHttpRangeBecomes500) {
  struct Case {
    int in, want;
  };
  // The values sit on both sides of the limits: 200 and 511 are kept, while 199 and 512, one step
  // outside, become 500, as does an unset 0.
  for (auto c : {Case{404, 404}, Case{199, 500}, Case{512, 500}, Case{0, 500}, Case{511, 511},
                 Case{200, 200}}) {
    EXPECT_EQ(errors::New(errors::Code{"X", c.in}, "m").code.status, c.want) << c.in;
  }
}

TEST(Error, JsonFormHasMembersInOrderAndEscapes) {
  auto e = glimpsor::server::MakeInEndpoint();
  EXPECT_EQ(e.proc, "server::MakeInEndpoint");
  // The time is read from the clock when the error is made, so only a lower bound can be tested.
  EXPECT_GT(e.time, 1600000000);
  auto j = Json::parse(e.Text());
  EXPECT_EQ(j["code"], (Json{{"name", "NotFound"}, {"status", 404}}));
  EXPECT_EQ(j["server"], core::HostName());

  // Filled by hand instead of through New, so procedure, server and time stay unset. Unset members
  // are left out of the text, but the code remains as an empty object.
  errors::Error bare;
  bare.code = {"", 0};
  bare.msg = "<a&b>";
  EXPECT_EQ(bare.Text(), R"({"code":{},"message":"\u003ca\u0026b\u003e"})");
  bare.code = errors::ErrServer;
  bare.proc = "p";
  bare.svr = "h";
  bare.time = 7;
  // Compared as text, not parsed, because parsing would hide the order of the members.
  EXPECT_EQ(
      bare.Text(),
      R"({"code":{"name":"Server","status":500},"message":"\u003ca\u0026b\u003e","procedure":"p","server":"h","time":7})");
}

TEST(Error, WrapKeepsInnerCodeAndTime) {
  auto inner = errors::New(errors::ErrNotFound, "inner");
  // A time the clock would not give now, so finding it in the outer error proves that it was
  // copied and not read anew.
  inner.time = 1234;
  // The code passed here gives way to the one the cause carries: the result has status 404, not
  // the 500 of ErrServer. Only the message is the wrapper's own.
  auto outer = errors::Wrap(inner, errors::ErrServer, "outer");
  EXPECT_EQ(outer.code.name, "NotFound");
  EXPECT_EQ(outer.code.status, 404);
  EXPECT_EQ(outer.time, 1234);
  EXPECT_EQ(outer.msg, "outer");
  auto j = Json::parse(outer.Text());
  EXPECT_EQ(j["error"], Json::parse(inner.Text()));
  EXPECT_EQ(errors::AsError(outer.Unwrap())->msg, "inner");
}

TEST(Error, WrapOfPlainAndAbsentCauses) {
  // A plain cause has no code to hand on, so the code passed to Wrap stands.
  auto plain = errors::Wrap(errors::Plain("boom"), errors::ErrServer, "failed");
  EXPECT_EQ(plain.code.name, "Server");
  EXPECT_EQ(Json::parse(plain.Text())["error"], (Json{{"message", "boom"}}));
  // A cause already in the nested form is nested once, not encoded a second time.
  auto again = errors::Wrap(plain.err, errors::ErrServer, "again");
  EXPECT_EQ(Json::parse(again.Text())["error"], (Json{{"message", "boom"}}));

  auto none = errors::Wrap(nullptr, errors::ErrLog, "msg");
  EXPECT_EQ(none.err, nullptr);
  EXPECT_EQ(none.code.name, "Log");
  // The procedure is that of the caller. GoogleTest turns this test into a class named after suite
  // and test with a method TestBody, so renaming the test changes the expected text.
  EXPECT_EQ(none.proc, "Error_WrapOfPlainAndAbsentCauses_Test::TestBody");
  EXPECT_FALSE(Json::parse(none.Text()).contains("error"));
}

TEST(Error, ContextEnds) {
  // A context that has not ended gives no error at all, which callers can tell from the empty
  // optional.
  EXPECT_FALSE(errors::Context(Context()).has_value());
  auto [c, cancel] = Context::WithCancel(Context());
  EXPECT_FALSE(errors::Context(c).has_value());
  cancel();
  auto e = errors::Context(c);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code.name, "ContextCanceled");
  EXPECT_EQ(e->msg, "context canceled");
  EXPECT_EQ(e->proc, "errors::Context");

  // With a timeout of zero the context has already ended when it is asked, so no waiting is
  // needed.
  auto [t, cancel_t] = Context::WithTimeout(Context(), 0s);
  EXPECT_EQ(errors::Context(t)->code.name, "ContextTimeout");
  EXPECT_EQ(errors::Context(t)->msg, "context timeout exceeded");

  auto [o, cancel_o] = Context::WithCancel(Context());
  // An end that is neither a cancellation nor a timeout gets a code of its own.
  cancel_o(core::End::Other);
  EXPECT_EQ(errors::Context(o)->code.name, "ContextTerminated");
}

TEST(Request, TraceIdNeedsTextUnderTheTypedKey) {
  auto found = request::ContextTraceID(Context());
  ASSERT_FALSE(found);
  const errors::Err err = found.Failure();
  ASSERT_TRUE(errors::AsError(err));
  EXPECT_EQ(errors::AsError(err)->msg, "unable to extract trace ID from context");
  EXPECT_EQ(errors::AsError(err)->code.name, "Context");

  // A plain integer 2 is another key; a non-text value does not count.
  auto plain_key = Context::WithValue(Context(), 2, std::string("abc"));
  EXPECT_FALSE(request::ContextTraceID(plain_key));
  auto not_text = Context::WithValue(Context(), request::CtxKeyTraceID, 42);
  EXPECT_FALSE(request::ContextTraceID(not_text));

  // Presence and type decide, not length: an empty text under the right key is a success holding
  // "".
  auto empty = Context::WithValue(Context(), request::CtxKeyTraceID, std::string());
  ASSERT_TRUE(request::ContextTraceID(empty));
  EXPECT_EQ(request::ContextTraceID(empty).Value(), "");
  auto set = Context::WithValue(Context(), request::CtxKeyTraceID, std::string("abc"));
  EXPECT_EQ(request::ContextTraceID(set).Value(), "abc");
}

// Each text reader finds only text under its own key, and a failure names the reader that asked.
TEST(Request, TextReadersOfTheContext) {
  using Reader = errors::Result<std::string> (*)(const core::Context&);
  // `other` is the key of the other reader, used to show that text stored under it is not picked
  // up by mistake.
  const struct {
    Reader read;
    request::ContextKey key;
    request::ContextKey other;
    const char* message;
    const char* procedure;
  } cases[] = {
      {&request::ContextTraceID, request::CtxKeyTraceID, request::CtxKeyToken,
       "unable to extract trace ID from context", "request::ContextTraceID"},
      {&request::ContextToken, request::CtxKeyToken, request::CtxKeyTraceID,
       "unable to extract access token from context", "request::ContextToken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.procedure);
    // Three ways to have no usable value: nothing stored, text under the other key, and a number
    // under the right key. All must give the same error.
    for (const Context& missing :
         {Context(), Context::WithValue(Context(), c.other, std::string("abc")),
          Context::WithValue(Context(), c.key, 42)}) {
      auto found = c.read(missing);
      ASSERT_FALSE(found);
      const errors::Error* e = errors::AsError(found.Failure());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->code, errors::ErrContext);
      EXPECT_EQ(e->msg, c.message);
      EXPECT_EQ(e->proc, c.procedure);
    }
    auto set = Context::WithValue(Context(), c.key, std::string("token:0123456789abcdef"));
    EXPECT_EQ(c.read(set).Value(), "token:0123456789abcdef");
  }
}

TEST(Result, HoldsAValueOrAFailureNeverBoth) {
  errors::Result<std::string> image = std::string("png");
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, "png");
  EXPECT_EQ(image.Failure(), nullptr);
  EXPECT_EQ(image.Reason(), "");
  // The last use of `image`: its content is not relied on after Value is called on it as an
  // rvalue.
  EXPECT_EQ(std::move(image).Value(), "png");

  errors::Result<std::string> failed = errors::New(errors::ErrServer, "unable to capture");
  ASSERT_FALSE(failed);
  const errors::Error* e = errors::AsError(failed.Failure());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, errors::ErrServer);
  EXPECT_EQ(e->msg, "unable to capture");
  // For an error record the reason is its whole JSON text, not just the message; for a plain
  // error, below, it is the bare text.
  EXPECT_EQ(failed.Reason(), e->Text());

  // A success is built explicitly; a failure is never null.
  EXPECT_TRUE(errors::Status());
  EXPECT_FALSE(errors::Status(errors::Plain("gone")));
  EXPECT_EQ(errors::Status(errors::Plain("gone")).Failure()->Text(), "gone");
  EXPECT_EQ(errors::Status(errors::Plain("gone")).Reason(), "gone");
  EXPECT_EQ(errors::Status().Reason(), "");
}

// A null failure is a programming error: an assert where asserts are on; where they are off it
// reads as a failure that says so, never as a success, and its reason can be read.
TEST(Result, ANullFailureIsNeverASuccess) {
#ifdef NDEBUG
  // Braces are needed: with parentheses this would declare a function instead of an object.
  const errors::Status status{errors::Err()};
  EXPECT_FALSE(status);
  EXPECT_EQ(status.Reason(), "a failure without a reason");
  const errors::Result<int> result{errors::Err()};
  EXPECT_FALSE(result);
  EXPECT_EQ(result.Reason(), "a failure without a reason");
#else
  // A death test runs its statement in a child process, so the failing assert ends that process
  // and not the test run.
  EXPECT_DEATH((void)errors::Status(errors::Err()), "");
  EXPECT_DEATH((void)errors::Result<int>(errors::Err()), "");
#endif
}
