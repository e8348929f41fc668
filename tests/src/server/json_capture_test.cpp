// JSON capture requests captured by a real pool of a loopback page: one that asks for what a query
// asks for shares its picture (from the cache the query filled), and requests that differ only in
// a cookie's value share neither a capture nor a kept picture.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/src/server/served.hpp"
#include "tests/support/pages/page_server.hpp"

namespace glimpsor::server {
namespace {

testing::HttpResponse Post(const Served& s, const std::string& body) {
  return testing::Send(testing::HttpRequest{
      "POST", s.Base() + "/", {"Content-Type: application/json"}, body, std::chrono::seconds(60)});
}

TEST(JsonCapture, SharesWithTheQueryAndNotAcrossSecrets) {
  support::pages::PageServer pages;
  pages.SetHtml("/page",
                "<html><body style='margin:0;height:100%;background:#39c'>hello</body></html>");
  config::Settings settings;
  settings.workers = 1;
  settings.cache_ttl = std::chrono::minutes(5);
  Served s(settings);
  ASSERT_TRUE(s.Ready());
  const std::string page = pages.Url("/page");

  testing::HttpResponse get = s.Image(page + "&width=640&height=480");
  ASSERT_EQ(get.status, 200) << get.body;
  ASSERT_EQ(get.Header("Content-Type"), "image/png");
  EXPECT_EQ(pages.Hits("/page"), 1u);

  const std::string same = R"({"url":")" + page + R"(","width":640,"height":480})";
  testing::HttpResponse post = Post(s, same);
  ASSERT_EQ(post.status, 200) << post.body;
  EXPECT_TRUE(post.HasHeader("Age")) << "not answered from the query's kept picture";
  EXPECT_EQ(post.Header("ETag"), get.Header("ETag"));
  EXPECT_EQ(post.body, get.body);
  EXPECT_EQ(pages.Hits("/page"), 1u);

  auto with_cookie = [&](const std::string& value) {
    return Post(s, R"({"url":")" + page +
                       R"(","width":640,"height":480,"cookies":[{"name":"sid","value":")" + value +
                       R"("}]})");
  };
  for (const char* value : {"first-value", "second-value"}) {
    testing::HttpResponse r = with_cookie(value);
    ASSERT_EQ(r.status, 200) << value << ": " << r.body;
    EXPECT_FALSE(r.HasHeader("Age")) << value << ": answered from another request's picture";
  }
  EXPECT_EQ(pages.Hits("/page"), 3u);
  testing::HttpResponse again = with_cookie("first-value");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(again.HasHeader("Age")) << "the same cookie asks for the same picture";
  EXPECT_EQ(pages.Hits("/page"), 3u);
}

}  // namespace
}  // namespace glimpsor::server
