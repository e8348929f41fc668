// The headless-browser driver: launches Chromium processes and drives their pages through the
// DevTools protocol.
//
// A Browser is one Chromium process in a fresh temporary profile, launched without a shell, in a
// process group of its own with a parent-death signal. It is bound to the context it was launched
// with: when that context ends (or Close is called, or the Browser is destroyed) the whole process
// group is killed and reaped and the profile directory removed.
//
// A Page is one tab attached as a flat DevTools session, driven by one thread at a time. Every page
// operation takes a context and fails as soon as that context ends. JavaScript dialogs, of a page
// and of the windows it opens, never hold a page up: the browser's driver dismisses each at once (a
// beforeunload prompt is accepted, so the page can be left). Besides the tab the browser opens at
// start, a running browser can open pages in fresh isolated browser contexts (own cookies, storage
// and cache), so that a capture can run in an already running browser.
//
// Failures are reported as Status/Result with a short English reason.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/context.hpp"
#include "src/browser/result.hpp"

namespace glimpsor::browser {

class Connection;
class RequestGuard;

// The switches every browser is launched with, each "--name" or "--name=value".
const std::vector<std::string>& DefaultSwitches();

// The complete argument list after the executable: the default switches, then
// "--user-data-dir=<profile_dir>", "--no-sandbox" when `superuser`, "--remote-debugging-port=0" and
// "about:blank".
// `extra` switches follow the defaults; an extra "--disable-features=" list is merged into the
// default one (Chromium reads a switch's last value only).
std::vector<std::string> LaunchArguments(const std::string& profile_dir, bool superuser,
                                         const std::vector<std::string>& extra = {});

// The origin of a page address ("scheme://host[:port]", the scheme in lower case), or "" when it
// has none (about:blank).
std::string OriginOf(const std::string& url);

// Where a browser named without "/" is looked for when no search path is given (PATH's form).
inline constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

// The browser executable for browsers launched without an explicit one: the first of the known
// Chromium/Chrome names found in `search_path` (then the usual install locations), else
// "google-chrome".
std::string FindExecutable(const std::string& search_path = kDefaultSearchPath);

struct LaunchOptions {
  // The program to run; empty means FindExecutable(search_path). A name without "/" is looked up
  // in `search_path`.
  std::string executable;
  // A PATH-style list of directories (the service passes PATH as it started).
  std::string search_path = kDefaultSearchPath;
  // How long the browser may take to announce its DevTools endpoint.
  std::chrono::steady_clock::duration announce_limit = std::chrono::seconds(20);
  // Switches added to the defaults (see LaunchArguments).
  std::vector<std::string> extra_switches;
};

// The name prefix of every profile directory a browser is launched in, under the temporary
// directory ("glimpsor-chromium-XXXXXX").
inline constexpr const char* kProfilePrefix = "glimpsor-chromium-";

// Removes the profile directories under `tmp` (the temporary directory when empty) that earlier
// instances of this service left behind: those named with kProfilePrefix whose browser (named by
// the profile's lock) is no longer running, or, without a lock, older than an hour. Directories of
// running browsers are left alone. Returns how many were removed.
std::size_t SweepProfiles(const std::string& tmp = "");

// The emulated screen of a page: its size in CSS pixels and how many device pixels make one CSS
// pixel (an image captured at scale 2 has twice the pixels each way).
struct Viewport {
  std::int64_t width = 0;
  std::int64_t height = 0;
  double scale = 1;
  bool mobile = false;  // a phone's viewport: the page's viewport meta tag is honoured
  bool touch = false;   // touch events and a coarse primary pointer
};

enum class Media { Default, Screen, Print };      // Default: the page's own (no emulation)
enum class ColorScheme { Default, Light, Dark };  // Default: the page's own (no emulation)

// The CSS media type and preferred colour scheme a page is shown with.
struct MediaEmulation {
  Media media = Media::Default;
  ColorScheme color_scheme = ColorScheme::Default;

  bool Any() const { return media != Media::Default || color_scheme != ColorScheme::Default; }
};

// Who the page is shown to beyond its screen: the User-Agent of its requests and
// navigator.userAgent, its language (Accept-Language, navigator.language and the Intl defaults)
// and its time zone. Empty: the browser's own.
struct Identity {
  // The whole User-Agent; with only a locale, the browser's own User-Agent is kept.
  std::string user_agent{};
  std::string locale{};    // BCP 47 ("de-DE")
  std::string timezone{};  // IANA ("Asia/Tokyo")

  bool Any() const { return !user_agent.empty() || !locale.empty() || !timezone.empty(); }
};

// A cookie set in a page's browser context.
struct Cookie {
  std::string name{};
  std::string value{};
  std::string domain{};  // empty: host-only, for the host of the address it is set for
  std::string path{};    // empty: "/"
  bool secure = false;
  bool http_only = false;
  std::string same_site{};          // "Strict", "Lax", "None"; empty: the browser's default
  std::optional<double> expires{};  // Unix seconds; absent: a session cookie
};

enum class ImageFormat { Png, Jpeg, Webp };

// What a screenshot captures and how it is encoded.
struct ShotOptions {
  // The margin box of the first element matching this CSS selector, once it is visible; unless
  // `full_page`, which captures the whole document instead.
  std::string selector = "body";
  bool full_page = false;
  ImageFormat format = ImageFormat::Png;
  int quality = 0;           // jpeg and webp, 1 to 100; 0: the browser's default
  bool transparent = false;  // transparent where the page paints nothing (png and webp)
  // The region is cut at these sizes in CSS pixels, each when it is positive; the image keeps its
  // top left corner.
  std::int64_t max_width = 0;
  std::int64_t max_height = 0;
  // The most device pixels the picture may have, when positive: a larger region is cut to fit,
  // its height first.
  std::int64_t max_pixels = 0;
  // The element's box grows to what overflows it (its own overflowing content and, on a page that
  // scrolls, the document's scroll extent): for the body of a page whose content runs past it.
  bool with_overflow = false;
};

// A picture a screenshot drew: the encoded bytes, its size in device pixels and the size of the
// region before it was cut.
struct Shot {
  std::string bytes;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t page_width = 0;
  std::int64_t page_height = 0;

  bool Cut() const { return width < page_width || height < page_height; }
};

// A picture larger than its format can hold (webp: 16383 pixels a side), or a document the
// printer cannot make as asked (a page range beyond its pages, a PDF over the size limit): the
// request asked for something that cannot be made, and nothing was delivered.
class FormatLimitError : public errors::PlainError {
 public:
  using PlainError::PlainError;
};
inline bool IsFormatLimit(const Status& s) {
  return errors::Is<FormatLimitError>(s.Failure());
}

// How a page is printed (print.cpp). Lengths are in inches.
struct PrintOptions {
  double paper_width = 8.27;
  double paper_height = 11.69;
  bool landscape = false;  // the paper turned: its width and height swap
  double margin_top = 0.3937;
  double margin_right = 0.3937;
  double margin_bottom = 0.3937;
  double margin_left = 0.3937;
  bool print_background = true;
  std::string page_ranges;  // "1-5,8,11-"; empty: every page
  double scale = 1;
  bool prefer_css_page_size = false;
  // HTML the printer draws in the top and bottom margins of every page; with either one given,
  // the other one is blank. The printer fills the elements of class pageNumber, totalPages,
  // date, title and url. Empty: no header or footer.
  std::string header_template;
  std::string footer_template;
  bool tagged = true;    // a tagged (accessible) PDF
  bool outline = false;  // a document outline from the headings
  // The largest PDF taken, in bytes, when positive.
  std::int64_t max_bytes = 0;
};

class Page {
 public:
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // Emulates the viewport (its mobile and touch flags included) and, in the same exchange, the
  // media. A page keeps
  // its emulated media across navigations until told otherwise: media that are not asked for are
  // left alone when none were emulated before, and reset to the page's own when some were, so
  // that a page emulates exactly what its last SetViewport asked for.
  Status SetViewport(const core::Context& ctx, const Viewport& viewport,
                     const MediaEmulation& media = {});
  // Shows the page as `identity` says (emulation.cpp). What an earlier call emulated and this one
  // does not ask for is reset to the browser's own; nothing asked for, and nothing emulated
  // before, sends nothing.
  Status Emulate(const core::Context& ctx, const Identity& identity);
  // Sets `cookies` in the page's browser context, before the page loads `url`: a cookie without a
  // domain is host-only for `url`'s host (and skipped when `url` has no host). Fails with the
  // browser's reason, which names no value.
  Status SetCookies(const core::Context& ctx, const std::vector<Cookie>& cookies,
                    const std::string& url);
  // Shows `html` as the page's document, at about:blank (no address of its own), and waits until
  // it has loaded (its subresources included). Such a document's origin is opaque; in a page that
  // was navigated to about:blank before (a cleared page), the browser treats it as public and
  // refuses its requests to loopback and private addresses.
  Status ShowDocument(const core::Context& ctx, const std::string& html);
  // Loads `url` and waits for its load event. A navigation error the browser reports
  // (net::ERR_...) fails with "page load error <error>".
  Status Navigate(const core::Context& ctx, const std::string& url);
  // Waits until the first element matching the CSS `selector` exists and is visible (not hidden,
  // displayed, with a non-empty box). A selector the page cannot parse fails at once.
  Status WaitVisible(const core::Context& ctx, const std::string& selector);
  // Evaluates `expression` in the page; a thrown exception, an undefined or a non-boolean result
  // fails, otherwise the boolean.
  Result<bool> EvaluateBool(const core::Context& ctx, const std::string& expression);
  // Evaluates `expression` until it gives true, failing as EvaluateBool does on anything but a
  // boolean. After a first false, the page itself evaluates it again on every turn of its event
  // loop (a zero-delay timer) and answers once, so that waiting costs no DevTools exchange, and no
  // work in the browser or here, per evaluation. An expression that cannot be used that way (a
  // statement rather than an expression) is evaluated over DevTools back to back instead.
  Status WaitTrue(const core::Context& ctx, const std::string& expression);
  // The picture `shot` asks for, at the viewport's scale, drawn whole however far it reaches
  // beyond the viewport. An element's margin box is captured once the element is visible
  // (position and size rounded half away from zero); an invalid selector fails at once. The whole
  // document is its scroll size (rounded up) from the top left corner. The region is cut at the
  // limits of `shot`. A region within the viewport, or a small one, is one screenshot the browser
  // encodes; a larger one is drawn in bounded pieces and encoded here as they arrive (see
  // src/browser/internal/shot.hpp), so that no DevTools message nor buffer grows with the page. A
  // picture the browser cannot hand over fails with "image too large", and nothing else. A
  // transparent background lasts for this capture only: the page's own is restored after it (a
  // screenshot that failed may leave it transparent). A webp picture over 16383 pixels a side
  // fails with a FormatLimitError.
  Result<Shot> Draw(const core::Context& ctx, const ShotOptions& shot);
  // Draw's encoded bytes.
  Result<std::string> Screenshot(const core::Context& ctx, const ShotOptions& shot);
  // A PNG of the margin box of the first element matching `selector` (see Screenshot), cut at
  // `max_height` and `max_width` CSS pixels.
  Result<std::string> ScreenshotElement(const core::Context& ctx, const std::string& selector,
                                        std::int64_t max_height = 0, std::int64_t max_width = 0);
  // The page printed as a PDF (print.cpp). The printer hands the document over as a stream read
  // in pieces, so that no DevTools message grows with the document; the pieces are decoded
  // straight into the one buffer returned, and the stream is closed whatever happens. Page
  // ranges the printer refuses (beyond the document's pages), or a document over
  // `options.max_bytes`, fail with a FormatLimitError that says so.
  Result<std::string> Print(const core::Context& ctx, const PrintOptions& options);
  // Brings the page back to a blank state for the next capture: leaves the page for about:blank
  // (its scripts stop), closes the windows it opened (a page in an isolated browser context),
  // clears the window's name, cookies and the cache, the storage (local and session storage,
  // IndexedDB, cache storage, service workers) of `origins`, of the page's frames and of those
  // windows, and what frames from other sites stored under the page's site, and resets what
  // Emulate emulated. The viewport is left to the next SetViewport, which sets it and the media
  // afresh.
  Status ClearState(const core::Context& ctx, const std::vector<std::string>& origins);
  // Closes the tab; for a page in an isolated browser context, disposes of that context.
  Status Close(const core::Context& ctx);

  // Settling (settle.cpp): what the page still loads and draws after its load event.
  //
  // Traffic counts the page's requests from the moment Watch starts it, on the connection's
  // reader (no thread of its own, no event queued): those in flight, when one last started or
  // ended, and the HTTP status of the main frame's document (after redirects, the last one the
  // frame loaded).
  class Traffic {
   public:
    struct State;
    explicit Traffic(std::shared_ptr<State> state);
    ~Traffic();
    Traffic(const Traffic&) = delete;
    Traffic& operator=(const Traffic&) = delete;

    // The main document's HTTP status; 0 until its response has arrived.
    int DocumentStatus() const;
    // How many times a request started or ended so far: a picture taken between two equal
    // readings saw no request come or go.
    std::uint64_t Changes() const;

   private:
    friend class Page;
    std::shared_ptr<State> state_;
  };
  // How long settling may take and what it waits for.
  struct SettleOptions {
    // Settling gives up at this time (the earlier of the settle limit and the capture's); a page
    // that has not settled by then is captured as it is, not failed.
    core::Clock::time_point deadline = core::Clock::time_point::max();
    // The network counts as quiet once no request is in flight and none started or ended for
    // this long.
    std::chrono::milliseconds quiet{50};
  };
  // Starts counting the page's requests; with `frames`, the documents the page loads next also
  // count the animation frames and the short timers their scripts ask for. Call it before the
  // navigation.
  Result<std::unique_ptr<Traffic>> Watch(const core::Context& ctx, bool frames);
  // Waits, until `options.deadline`, for the page to settle: no request in flight, the web fonts
  // loaded, finite CSS and Web Animations moved to their end, and no animation frame asked for by
  // the page's scripts nor short timer of theirs pending (with `frames` on Watch: a setTimeout of
  // up to a second set before settling began or by such a timer's callback, due within a second
  // of settling's start; never setInterval), what the timers started moved to its end as well.
  // The network's quiet time is not waited for here
  // (see Quiet), so that it can pass while the picture is taken. Returns whether the page settled;
  // fails only when `ctx` ends or the page is gone.
  Result<bool> Settle(const core::Context& ctx, Traffic& traffic, const SettleOptions& options);
  // Waits until the network has been quiet for `options.quiet` (no request in flight, none came
  // or went), or until `options.deadline`. Returns whether it was quiet from `changes`, a reading
  // of Traffic::Changes, to the end of the quiet time.
  bool Quiet(const core::Context& ctx, const Traffic& traffic, std::uint64_t changes,
             const SettleOptions& options);
  // Scrolls the page down one viewport at a time, waiting at each step (until `options.deadline`
  // at the most) for the network to be quiet, until the bottom of the document, `max_height` CSS
  // pixels or `until`, then back to the top. A page that grows as it is scrolled, or scrolls
  // itself back, is scrolled at most max_height / viewport height steps.
  Status ScrollThrough(const core::Context& ctx, Traffic& traffic, const SettleOptions& options,
                       std::int64_t max_height, core::Clock::time_point until);

  // Page edits (edits.cpp), made in the current document only: the next navigation drops them.
  //
  // Adds one style sheet to the document: `css` as given (its imports load as the page's own
  // requests, under the same guard), then, for each selector of `hide`, a rule that makes what it
  // matches invisible with its layout kept, and for each of `remove`, one that takes it out of the
  // layout. Elements added later are matched as well. A selector the page cannot parse as a
  // selector list fails with "'<selector>' is not a valid selector", and nothing is added.
  Status AddStyle(const core::Context& ctx, const std::string& css,
                  const std::vector<std::string>& hide, const std::vector<std::string>& remove);
  // Waits as WaitVisible does for the first element matching `selector`, scrolls it into view and
  // clicks its centre with the left mouse button (a click of the user's, not a script's).
  Status Click(const core::Context& ctx, const std::string& selector);
  // Runs `script` in the page's main world as a program, with the page's rights; when the value of
  // its last expression is a promise, it is awaited. A script still running shortly before `ctx`
  // ends is terminated. A thrown exception fails with the first line of what it says.
  Status RunScript(const core::Context& ctx, const std::string& script);
  // Consent banners (consent.cpp): starts the program ConsentProgram made in the current
  // document, which answers a consent manager's banner with a rejection where the manager offers
  // one and hides it otherwise. It looks for a banner as it starts (see AwaitConsent).
  Status StartConsent(const core::Context& ctx, const std::string& program);
  // Waits, for a few seconds at the most, until the program's look for a banner is over and
  // a banner it found is answered; `again` first starts another look, for a banner that came
  // later (none when one was answered). A banner still there then is captured as it is: this
  // fails only when `ctx` ends.
  Status AwaitConsent(const core::Context& ctx, bool again = false);

 private:
  friend class Browser;
  // The request guard drives the page's own DevTools session.
  friend class RequestGuard;
  friend class AdFilter;
  const std::string& TargetId() const { return target_id_; }
  const std::string& SessionId() const { return session_id_; }
  const std::shared_ptr<Connection>& Conn() const { return conn_; }

  Page(std::shared_ptr<Connection> conn, std::string target_id, std::string session_id,
       std::string browser_context_id);

  // The steps of ClearState. Adds to `origins` the origins of the page's frames and of its
  // context's other-site frames, and to `keys` their storage keys.
  Status FindStoredPlaces(const core::Context& ctx, std::vector<std::string>& origins,
                          std::vector<std::string>& keys);
  // Closes the windows the page opened, adding their origins to `origins`.
  Status CloseWindows(const core::Context& ctx, std::vector<std::string>& origins);
  // Waits for the blank page and clears the window's name there.
  Status ClearWindowName(const core::Context& ctx);

  std::shared_ptr<Connection> conn_;
  std::string target_id_;
  std::string session_id_;
  std::string browser_context_id_;  // empty: the browser's default context
  bool media_emulated_ = false;     // an earlier SetViewport emulated media
  double scale_ = 1;                // the device scale factor the last SetViewport emulated
  // What an earlier Emulate emulated, until a reset is known to have held.
  bool agent_emulated_ = false;
  bool locale_emulated_ = false;
  bool timezone_emulated_ = false;
};

// The program that answers consent banners, made once per directory from the rule set's package
// installed in `dir` (its content script and rules); fails when they cannot be read.
Result<std::shared_ptr<const std::string>> ConsentProgram(const std::string& dir);

// Ads and trackers blocked with filter lists (adblock.cpp): the filter engine installed in a
// blocker directory (npm's @ghostery/adblocker), run in a blank page of its own in each browser,
// with the lists parsed there once per browser. Thread-safe.
class AdFilter {
 public:
  // The engine of `page`'s browser for these lists, loaded by the first call for that browser
  // (the engine's modules and the lists are read once per process). Fails when the engine is not
  // installed in `dir`, when a list cannot be read (or none is named), or when the browser fails.
  static Result<std::shared_ptr<AdFilter>> For(const core::Context& ctx, Page& page,
                                               const std::string& dir,
                                               const std::vector<std::string>& lists);
  // Whether a request of the browser's resource type `type` ("Script", "Image", "Document" for a
  // frame, ...) to `url`, made by the document at `source_url`, is blocked by the lists.
  Result<bool> Blocks(const core::Context& ctx, const std::string& url,
                      const std::string& source_url, const std::string& type) const;
  // Adds to `page`'s document the style that hides what the lists hide there (the rules for its
  // host, and the generic ones for the ids and classes its elements have now).
  Status HideAds(const core::Context& ctx, Page& page) const;

 private:
  AdFilter() = default;
  std::weak_ptr<Connection> conn_;
  std::string session_;  // the engine page's
};

class Browser {
 public:
  // Starts a browser and attaches to the tab it opens. The browser ends when `ctx` ends. It
  // refuses downloads, as does every browser context opened in it.
  // Fails with "websocket url timeout reached" when no endpoint is announced within the limit.
  static Result<std::unique_ptr<Browser>> Launch(const core::Context& ctx,
                                                 const LaunchOptions& options = {});

  ~Browser();  // Close()
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // The tab the browser opened at start.
  std::shared_ptr<Page> FirstPage() const;
  // A new tab in a new isolated browser context of this browser.
  Result<std::shared_ptr<Page>> NewIsolatedPage(const core::Context& ctx);

  // Kills the process group, reaps it and removes the profile directory; pages fail from then on.
  // Idempotent.
  void Close();
  // True once the process has been ended (by Close or by the end of the launch context).
  bool Ended() const;
  // Fails when the browser has ended or does not answer a DevTools request before `ctx` ends.
  Status Ping(const core::Context& ctx);
  // The User-Agent header the browser sends (its default, unless it was launched with another).
  Result<std::string> UserAgent(const core::Context& ctx);

  // For observation only (the module's tests check the process group and the profile directory
  // with them); the service drives a browser through the operations above.
  pid_t Pid() const;
  const std::string& ProfileDir() const;

 private:
  struct Impl;
  explicit Browser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimpsor::browser
