// The response writer: bytes written are collected for the transport, a body handed over as an
// rvalue (a captured image) is taken over in its own buffer rather than copied, and a body that
// refers to shared bytes (a kept image) goes out from where it lies, kept alive by its owner.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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
  SharedBytes sent = w.TakeBody();
  EXPECT_EQ(sent.bytes.data(), bytes);
  EXPECT_EQ(sent.bytes.size(), std::size_t{1} << 20);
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

// Many answers of one image refer to it: none holds a copy, and each keeps it alive until the
// transport is done with it, also after every other holder let go.
TEST(ResponseWriter, ManyBodiesReferToOneSharedImage) {
  auto image = std::make_shared<const std::string>(std::size_t{4} << 20, 'p');
  const char* bytes = image->data();
  std::vector<SharedBytes> taken;
  for (int i = 0; i < 3; ++i) {
    ResponseWriter w;
    w.Write(SharedBytes{image, *image});
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body().data(), bytes) << "the body is the image itself";
    taken.push_back(w.TakeBody());
    EXPECT_EQ(w.Body(), "");
  }
  EXPECT_EQ(image.use_count(), 4) << "the image and one owner per answer";
  image.reset();
  for (const auto& t : taken) {
    EXPECT_EQ(t.bytes.data(), bytes);
    EXPECT_EQ(t.bytes.size(), std::size_t{4} << 20);
    EXPECT_EQ(t.bytes.back(), 'p') << "still valid: the answer owns it";
  }
}

// Shared bytes mixed with other writes are copied like any other, in order, and the owner is
// then let go.
TEST(ResponseWriter, SharedBytesAmongOtherWritesAreCopiedInOrder) {
  struct Case {
    const char* name;
    std::string before, after;
  } cases[] = {
      {"after other bytes", "head:", ""}, {"followed by more", "", ":tail"}, {"between", "<", ">"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = std::make_shared<const std::string>("IMAGE");
    ResponseWriter w;
    if (!c.before.empty()) w.Write(c.before);
    w.Write(SharedBytes{image, *image});
    if (!c.after.empty()) w.Write(c.after);
    EXPECT_EQ(w.Body(), c.before + "IMAGE" + c.after);
    EXPECT_NE(w.Body().data(), image->data());
    EXPECT_EQ(image.use_count(), 1) << "copied: the writer holds no owner";
    SharedBytes sent = w.TakeBody();
    EXPECT_EQ(sent.bytes, c.before + "IMAGE" + c.after);
  }
  // Bytes without an owner are copied too: nothing would keep them valid.
  std::string loose = "loose";
  ResponseWriter w;
  w.Write(SharedBytes{nullptr, loose});
  loose.assign("xxxxx");
  EXPECT_EQ(w.Body(), "loose");
}

}  // namespace
}  // namespace glimpsor::server
