// The response writer: bytes written are collected for the transport, and a body handed over as
// an rvalue (a captured image) is taken over in its own buffer rather than copied.
#include <gtest/gtest.h>

#include <string>

#include "src/server/http.hpp"

namespace glimpsor::server {
namespace {

TEST(ResponseWriter, TakesAMovedBodyOverWithoutCopyingIt) {
  ResponseWriter w;
  std::string png(1 << 20, 'x');
  const char* bytes = png.data();
  w.Header().Set("Content-Type", "image/png");
  w.Write(std::move(png));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "image/png");
  EXPECT_EQ(w.Body().data(), bytes);
  std::string sent = w.TakeBody();
  EXPECT_EQ(sent.data(), bytes);
  EXPECT_EQ(sent.size(), std::size_t{1} << 20);
  EXPECT_EQ(w.Body(), "");
}

TEST(ResponseWriter, WritesAccumulateInOrder) {
  ResponseWriter w;
  w.WriteHeader(503);
  w.Write("a");
  w.Write(std::string_view("b"));
  w.Write(std::string("c"));
  EXPECT_EQ(w.Status(), 503);  // the first status stays
  EXPECT_EQ(w.Body(), "abc");
}

}  // namespace
}  // namespace glimpsor::server
