// The driver against real Chromium, on pages served by the test on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "src/browser/browser.hpp"
#include "src/browser/internal/devtools.hpp"
#include "tests/support/pages/hostile.hpp"
#include "tests/support/pages/leftovers.hpp"
#include "tests/support/pages/page_server.hpp"
#include "tests/support/pages/png.hpp"
#include "tests/support/testing/eventually.hpp"

using namespace std::chrono_literals;
using core::Context;
using glimpsor::browser::Browser;
using glimpsor::browser::Page;
using glimpsor::browser::Status;
using glimpsor::testing::Eventually;
namespace pages = glimpsor::support::pages;

namespace {

const bool kLeftoverCheck = pages::InstallLeftoverCheck();

// Every "eventually" in this file is generous: the machine may be loaded.
constexpr auto kLimit = 120s;

using Size = pages::PngSize;

Size PngSize(const std::string& png) {
  return pages::ReadPngSize(png);
}

class RealBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetHtml("/plain",
                    "<html><body><h1>hello</h1>"
                    "<div id='box' style='width:200px;height:100px;margin:10px;background:#c00'>"
                    "</div></body></html>");
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kLimit);
    auto b = Browser::Launch(ctx);
    cancel_ = cancel;
    ASSERT_TRUE(b) << b.Reason();
    browser_ = std::move(*b);
    page_ = browser_->FirstPage();
    ASSERT_TRUE(page_);
    ctx_ = ctx;
  }

  void TearDown() override {
    page_.reset();
    browser_.reset();
    cancel_();
    EXPECT_EQ(pages::CheckNoLeftovers(), "");
  }

  // A context for one step that should fail by running out of time.
  static Context Short(core::CancelFunc* cancel, std::chrono::milliseconds d = 1500ms) {
    auto [c, f] = Context::WithTimeout(Context::Background(), d);
    *cancel = f;
    return c;
  }

  pages::PageServer server_;
  Context ctx_;
  core::CancelFunc cancel_;
  std::unique_ptr<Browser> browser_;
  std::shared_ptr<Page> page_;
};

TEST_F(RealBrowser, CapturesTheMarginBoxOfAnElementAtTheViewportWidth) {
  // Sizes are passed on unchecked; the browser refuses impossible ones.
  Status bad = page_->SetViewport(ctx_, {-5, 600});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.Reason().rfind("Emulation.setDeviceMetricsOverride: ", 0), 0u) << bad.Reason();
  ASSERT_TRUE(page_->SetViewport(ctx_, {800, 600}));
  ASSERT_TRUE(page_->Navigate(ctx_, server_.Url("/plain")));
  ASSERT_TRUE(page_->WaitVisible(ctx_, "body"));
  auto box = page_->ScreenshotElement(ctx_, "#box");
  ASSERT_TRUE(box) << box.Reason();
  EXPECT_EQ(PngSize(*box), (Size{220, 120}));  // 200x100 plus a 10px margin on each side
  // The body's margin box spans the emulated viewport width.
  auto body = page_->ScreenshotElement(ctx_, "body");
  ASSERT_TRUE(body) << body.Reason();
  EXPECT_EQ(PngSize(*body).width, 800u);
  EXPECT_EQ(server_.Hits("/plain"), 1u);
}

TEST_F(RealBrowser, ClipIsRoundedHalfAwayFromZero) {
  server_.SetHtml("/frac",
                  "<html><body style='margin:0'>"
                  "<div id='f' style='position:absolute;left:10.5px;top:20.5px;width:100.5px;"
                  "height:50.5px;background:#00c'></div></body></html>");
  ASSERT_TRUE(page_->SetViewport(ctx_, {400, 300}));
  ASSERT_TRUE(page_->Navigate(ctx_, server_.Url("/frac")));
  auto png = page_->ScreenshotElement(ctx_, "#f");
  ASSERT_TRUE(png) << png.Reason();
  EXPECT_EQ(PngSize(*png), (Size{101, 51}));  // 100.5 -> 101, 50.5 -> 51 (not to even)
}

TEST_F(RealBrowser, ClipIsCutAtTheGivenHeightAndWidth) {
  server_.SetHtml("/box",
                  "<html><body style='margin:0'><div id='b' style='position:absolute;left:7px;"
                  "top:9px;width:300px;height:200px;background:#0c0'></div></body></html>");
  ASSERT_TRUE(page_->SetViewport(ctx_, {400, 300}));
  ASSERT_TRUE(page_->Navigate(ctx_, server_.Url("/box")));
  struct Case {
    std::int64_t max_height, max_width;
    Size size;
  } cases[] = {
      {0, 0, {300, 200}},     {150, 0, {300, 150}},   {0, 100, {100, 200}},
      {150, 100, {100, 150}}, {200, 300, {300, 200}}, {-1, -1, {300, 200}},
  };
  for (const auto& c : cases) {
    auto png = page_->ScreenshotElement(ctx_, "#b", c.max_height, c.max_width);
    ASSERT_TRUE(png) << png.Reason();
    EXPECT_EQ(PngSize(*png), c.size) << c.max_height << " " << c.max_width;
    // The whole document, 400x300 here, is cut the same way.
    glimpsor::browser::ShotOptions whole;
    whole.full_page = true;
    whole.max_height = c.max_height;
    whole.max_width = c.max_width;
    auto doc = page_->Screenshot(ctx_, whole);
    ASSERT_TRUE(doc) << doc.Reason();
    auto cut = [](std::uint32_t v, std::int64_t max) {
      return max > 0 && v > max ? static_cast<std::uint32_t>(max) : v;
    };
    EXPECT_EQ(PngSize(*doc), (Size{cut(400, c.max_width), cut(300, c.max_height)}))
        << c.max_height << " " << c.max_width;
  }
}

TEST_F(RealBrowser, ElementTallerThanTheViewport) {
  server_.SetHtml("/tall",
                  "<html><body style='margin:0'><div id='t' style='width:300px;height:1500px;"
                  "background:linear-gradient(#f00,#00f)'></div></body></html>");
  ASSERT_TRUE(page_->SetViewport(ctx_, {400, 300}));
  ASSERT_TRUE(page_->Navigate(ctx_, server_.Url("/tall")));
  auto png = page_->ScreenshotElement(ctx_, "#t");
  ASSERT_TRUE(png) << png.Reason();
  EXPECT_EQ(PngSize(*png), (Size{300, 1500}));
}

TEST_F(RealBrowser, NavigationFailures) {
  // Nothing listens on a port that was just released.
  std::string dead_url;
  {
    pages::PageServer gone;
    dead_url = gone.Url("/");
  }
  Status s = page_->Navigate(ctx_, dead_url);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.Reason(), "page load error net::ERR_CONNECTION_REFUSED");

  // A page that never answers fails when the context ends ...
  pages::Page hang;
  hang.mode = pages::Page::Mode::Hang;
  server_.Set("/hang", hang);
  core::CancelFunc c1;
  s = page_->Navigate(Short(&c1), server_.Url("/hang"));
  c1();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.Reason(), "context deadline exceeded");
  // ... and so does one whose body never completes (no load event).
  pages::Page stall;
  stall.mode = pages::Page::Mode::StallBody;
  stall.body = "<html><body><p>partial</p>" + std::string(4096, ' ') + "</body></html>";
  server_.Set("/stall", stall);
  core::CancelFunc c2;
  s = page_->Navigate(Short(&c2), server_.Url("/stall"));
  c2();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.Reason(), "context deadline exceeded");

  // The page is still usable afterwards.
  ASSERT_TRUE(page_->Navigate(ctx_, server_.Url("/plain")));
  EXPECT_TRUE(page_->WaitVisible(ctx_, "#box"));
}

TEST_F(RealBrowser, EvaluateBoolAcceptsOnlyBooleans) {
  ASSERT_TRUE(page_->Navigate(ctx_, server_.Url("/plain")));
  struct Case {
    const char* expression;
    bool ok;
    bool value;
    const char* reason_part;
  };
  const Case cases[] = {
      {"true", true, true, ""},
      {"1 > 2", true, false, ""},
      {"window.missing || false;", true, false, ""},
      {"undefined", false, false, "encountered an undefined value"},
      {"1", false, false, "expected a boolean result, got number"},
      {"'true'", false, false, "expected a boolean result, got string"},
      {"null", false, false, "expected a boolean result, got object"},
      {"throw new Error('boom')", false, false, "exception: Error: boom"},
      {"Quorvant.graphs.rendered || false;", false, false, "Quorvant is not defined"},
  };
  for (const auto& c : cases) {
    auto r = page_->EvaluateBool(ctx_, c.expression);
    ASSERT_EQ(r.Ok(), c.ok) << c.expression << ": " << r.Reason();
    if (c.ok) {
      EXPECT_EQ(*r, c.value) << c.expression;
    } else {
      EXPECT_NE(r.Reason().find(c.reason_part), std::string::npos)
          << c.expression << ": " << r.Reason();
    }
  }
}

// The wait ends when the page's flag turns true, and fails the way a single evaluation does when
// the expression later throws or gives something else than a boolean.
TEST_F(RealBrowser, WaitTrueWaitsForTheFlagAndFailsOnWhatIsNotABoolean) {
  server_.SetHtml("/flag",
                  "<html><body><script>window.Q={rendered:false,bad:false,odd:false};"
                  "setTimeout(()=>{Q.rendered=true;Q.bad=1;Q.odd=undefined;"
                  "Q.boom=()=>{throw new Error('late')}},300)</script></body></html>");
  struct Case {
    const char* expression;
    const char* reason_part;  // empty: the wait succeeds
  } cases[] = {
      {"Q.rendered || false;", ""},
      {"Q.rendered // a trailing comment", ""},
      {"var seen = Q.rendered; seen", ""},  // statements: waited for over DevTools
      {"Q.bad", "expected a boolean result, got number"},
      {"Q.odd", "encountered an undefined value"},
      {"Q.boom ? Q.boom() : false", "exception: Error: late"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(page_->Navigate(ctx_, server_.Url("/flag")));
    Status s = page_->WaitTrue(ctx_, c.expression);
    if (*c.reason_part == '\0') {
      EXPECT_TRUE(s) << c.expression << ": " << s.Reason();
      auto now = page_->EvaluateBool(ctx_, "Q.rendered");
      EXPECT_TRUE(now && *now) << c.expression << ": the wait ended before the flag was set";
    } else {
      ASSERT_FALSE(s) << c.expression;
      EXPECT_NE(s.Reason().find(c.reason_part), std::string::npos)
          << c.expression << ": " << s.Reason();
    }
  }
  // A flag that is never set ends with the context.
  ASSERT_TRUE(page_->Navigate(ctx_, server_.Url("/plain")));
  core::CancelFunc c;
  Status s = page_->WaitTrue(Short(&c, 800ms), "window.never || false");
  c();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.Reason(), "context deadline exceeded");
}

TEST_F(RealBrowser, WaitVisibleWaitsForAVisibleBox) {
  server_.SetHtml("/late",
                  "<html><body><div id='late' style='display:none;height:20px'>x</div>"
                  "<script>setTimeout(()=>{document.getElementById('late').style.display='block'},"
                  "300)</script></body></html>");
  ASSERT_TRUE(page_->Navigate(ctx_, server_.Url("/late")));
  EXPECT_TRUE(page_->WaitVisible(ctx_, "#late"));

  server_.SetHtml("/never",
                  "<html><body>"
                  "<div id='none' style='display:none;height:20px'>x</div>"
                  "<div id='hidden' style='visibility:hidden;height:20px'>x</div>"
                  "<div id='empty' style='height:0'></div>"
                  "</body></html>");
  ASSERT_TRUE(page_->Navigate(ctx_, server_.Url("/never")));
  for (const char* sel : {"#none", "#hidden", "#empty", "#absent"}) {
    core::CancelFunc c;
    Status s = page_->WaitVisible(Short(&c, 800ms), sel);
    c();
    ASSERT_FALSE(s) << sel;
    EXPECT_EQ(s.Reason(), "context deadline exceeded") << sel;
  }
  // A selector that is not valid CSS fails at once.
  Status bad = page_->WaitVisible(ctx_, "div[");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.Reason().find("unable to look up div["), std::string::npos) << bad.Reason();
}

TEST_F(RealBrowser, RendererCrashFailsThePageAtOnce) {
  ASSERT_TRUE(page_->Navigate(ctx_, server_.Url("/plain")));
  // Kill the browser's renderer processes, as a crash of the page would.
  int killed = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    std::ifstream in(entry.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (::getpgid(pid) == browser_->Pid() && cmd.find("--type=renderer") != std::string::npos) {
      killed += ::kill(pid, SIGKILL) == 0 ? 1 : 0;
    }
  }
  ASSERT_GT(killed, 0);
  // The crash is reported to the page's session: its operations fail without waiting for the
  // context, and keep failing.
  ASSERT_TRUE(Eventually([&] { return !page_->EvaluateBool(ctx_, "true"); }, kLimit));
  glimpsor::browser::Result<bool> r = page_->EvaluateBool(ctx_, "true");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Reason(), "target crashed");
  Status s = page_->Navigate(ctx_, server_.Url("/plain"));
  EXPECT_EQ(s.Reason(), "target crashed");
  EXPECT_FALSE(ctx_.Done());
}

// A DevTools client of the test's own on the browser, beside the driver's: it gives the page at a
// given address a user gesture (the driver never does), which a page needs before leaving it asks
// the beforeunload prompt, and sees the dialogs the page opens without answering them.
class SecondClient {
 public:
  SecondClient(const Browser& b, const Context& ctx, const std::string& url) : ctx_(ctx) {
    std::ifstream in(b.ProfileDir() + "/DevToolsActivePort");
    std::string port, path;
    std::getline(in, port);
    std::getline(in, path);
    if (Status s = conn_.Connect(ctx_, "ws://127.0.0.1:" + port + path); !s) {
      ADD_FAILURE() << s.Reason();
      return;
    }
    auto t = conn_.Call(ctx_, "", "Target.getTargets");
    if (!t) return;
    for (const auto& info : (*t)["targetInfos"]) {
      if (info.value("url", std::string()) == url) target_ = info.value("targetId", std::string());
    }
    if (target_.empty()) {
      ADD_FAILURE() << "no target shows " << url;
      return;
    }
    auto a =
        conn_.Call(ctx_, "", "Target.attachToTarget", {{"targetId", target_}, {"flatten", true}});
    if (!a) return;
    session_ = a->value("sessionId", std::string());
    dialogs_ = conn_.Subscribe(session_, {"Page.javascriptDialogOpening"});
    auto enabled = conn_.Call(ctx_, session_, "Page.enable");
    auto gesture = conn_.Call(ctx_, session_, "Runtime.evaluate",
                              {{"expression", "1"}, {"userGesture", true}});
    EXPECT_TRUE(enabled && gesture);
  }
  ~SecondClient() { conn_.Shutdown(); }

  // The type of the next dialog the page opened ("" when none did before `limit`).
  std::string NextDialog(std::chrono::milliseconds limit) {
    if (!dialogs_) return "";
    auto [c, cancel] = Context::WithTimeout(ctx_, limit);
    auto ev = dialogs_->Next(c);
    cancel();
    return ev ? ev->params.value("type", std::string()) : "";
  }

 private:
  Context ctx_;
  glimpsor::browser::Connection conn_;
  std::string target_, session_;
  std::unique_ptr<glimpsor::browser::Subscription> dialogs_;
};

// alert, confirm and prompt (of the page and of fifty windows it opens) are dismissed at once; a
// beforeunload prompt is accepted, so that the page can be left, by a navigation or by clearing.
TEST_F(RealBrowser, DialogsAreDismissedAtOnce) {
  namespace hostile = pages::hostile;
  hostile::ServeHostile(server_);
  ASSERT_TRUE(page_->SetViewport(ctx_, {800, 600}));
  ASSERT_TRUE(page_->Navigate(ctx_, server_.Url(hostile::kDialogs)));
  ASSERT_TRUE(page_->WaitTrue(ctx_, "Quorvant.graphs.rendered"));
  // confirm answered false, prompt null.
  auto box = page_->ScreenshotElement(ctx_, ".page-content");
  ASSERT_TRUE(box) << box.Reason();
  EXPECT_EQ(PngSize(*box), (Size{100, 50}));
  // Each window the page opens shows an alert before it reports to the page.
  ASSERT_TRUE(page_->Navigate(ctx_, server_.Url(hostile::kWindows)));
  Status up = page_->WaitTrue(ctx_, "Quorvant.graphs.rendered");
  EXPECT_TRUE(up) << up.Reason();

  // Leaving a page after a user gesture asks; the answer lets the navigation go on.
  core::CancelFunc c1;
  Context quick = Short(&c1, 20000ms);
  ASSERT_TRUE(page_->Navigate(quick, server_.Url(hostile::kBeforeUnload)));
  {
    SecondClient gesture(*browser_, ctx_, server_.Url(hostile::kBeforeUnload));
    Status left = page_->Navigate(quick, server_.Url("/plain"));
    EXPECT_TRUE(left) << left.Reason();
    EXPECT_EQ(gesture.NextDialog(5000ms), "beforeunload");
  }
  c1();

  // The same when a page is cleared for the next capture; its window's name goes with it.
  auto isolated = browser_->NewIsolatedPage(ctx_);
  ASSERT_TRUE(isolated) << isolated.Reason();
  auto& p = **isolated;
  ASSERT_TRUE(p.Navigate(ctx_, server_.Url(hostile::kBeforeUnload)));
  ASSERT_TRUE(p.EvaluateBool(ctx_, "(window.name = 'job', true)"));
  core::CancelFunc c2;
  Context cleanup = Short(&c2, 20000ms);
  {
    SecondClient gesture(*browser_, ctx_, server_.Url(hostile::kBeforeUnload));
    Status cleared = p.ClearState(cleanup, {server_.Url("")});
    EXPECT_TRUE(cleared) << cleared.Reason();
    EXPECT_EQ(gesture.NextDialog(5000ms), "beforeunload");
  }
  c2();
  auto blank = p.EvaluateBool(ctx_, "location.href === 'about:blank' && window.name === ''");
  EXPECT_TRUE(blank && *blank) << blank.Reason();
  EXPECT_TRUE(p.Close(ctx_));
}

TEST_F(RealBrowser, EndOfTheLaunchContextEndsTheBrowser) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto b = Browser::Launch(ctx);
  ASSERT_TRUE(b) << b.Reason();
  pid_t pid = (*b)->Pid();
  std::string profile = (*b)->ProfileDir();
  ASSERT_TRUE(std::filesystem::exists(profile));
  auto page = (*b)->FirstPage();
  cancel();
  ASSERT_TRUE(Eventually([&] { return (*b)->Ended(); }, kLimit));
  // Ending runs to completion on the driver's thread; give it time, then check its effects.
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(profile); }, kLimit));
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
  Status s = page->Navigate(ctx_, server_.Url("/plain"));
  EXPECT_FALSE(s);
}

TEST_F(RealBrowser, IsolatedPagesDoNotShareState) {
  auto a = browser_->NewIsolatedPage(ctx_);
  ASSERT_TRUE(a) << a.Reason();
  auto b = browser_->NewIsolatedPage(ctx_);
  ASSERT_TRUE(b) << b.Reason();
  for (auto* p : {&*a, &*b}) {
    ASSERT_TRUE((*p)->SetViewport(ctx_, {640, 480}));
    ASSERT_TRUE((*p)->Navigate(ctx_, server_.Url("/plain")));
  }
  ASSERT_TRUE(page_->Navigate(ctx_, server_.Url("/plain")));
  auto set = (*a)->EvaluateBool(ctx_, "(document.cookie = 'k=1', true)");
  ASSERT_TRUE(set) << set.Reason();
  EXPECT_TRUE(*(*a)->EvaluateBool(ctx_, "document.cookie.includes('k=1')"));
  EXPECT_FALSE(*(*b)->EvaluateBool(ctx_, "document.cookie.includes('k=1')"));
  EXPECT_FALSE(*page_->EvaluateBool(ctx_, "document.cookie.includes('k=1')"));
  auto png = (*b)->ScreenshotElement(ctx_, "#box");
  ASSERT_TRUE(png) << png.Reason();
  EXPECT_EQ(PngSize(*png), (Size{220, 120}));
  EXPECT_TRUE((*a)->Close(ctx_));
  EXPECT_TRUE((*b)->Close(ctx_));
  // The first page is unaffected.
  EXPECT_TRUE(page_->WaitVisible(ctx_, "#box"));
}

}  // namespace

namespace {

// What a capture without a target's context costs stays what it was: asking for no identity and
// no cookies sends no command (so an ended context cannot fail them), while a page that emulated
// something sends the reset (and an ended context fails it, the page still counted as emulating).
TEST_F(RealBrowser, TheTargetsContextCostsNothingWhenNotAskedFor) {
  auto [ended, end] = Context::WithCancel(Context::Background());
  end();
  using glimpsor::browser::Identity;
  EXPECT_TRUE(page_->Emulate(ended, Identity{}));
  EXPECT_TRUE(page_->SetCookies(ended, {}, server_.Url("/plain")));
  EXPECT_TRUE(page_->SetCookies(ended, {{.name = "n", .value = "v"}}, ""))
      << "a cookie without a domain and no address to take it from is left out";
  EXPECT_FALSE(page_->Emulate(ended, Identity{.timezone = "Asia/Tokyo"}));

  ASSERT_TRUE(page_->Emulate(ctx_, Identity{.user_agent = "Agent/1", .timezone = "Asia/Tokyo"}));
  EXPECT_FALSE(page_->Emulate(ended, Identity{})) << "the reset must be sent";
  ASSERT_TRUE(page_->Emulate(ctx_, Identity{}));
  EXPECT_TRUE(page_->Emulate(ended, Identity{})) << "nothing left to reset";
  ASSERT_TRUE(page_->Navigate(ctx_, server_.Url("/plain")));
  EXPECT_EQ(server_.UserAgents("/plain").back().find("Agent/1"), std::string::npos);
}

}  // namespace
