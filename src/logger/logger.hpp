// The leveled logger every part of the service writes through.
//
// A log call builds an Entry and writes its line at once, in the caller's thread, to the output
// (the rotating log file; standard error after a write failure). With a Rill publisher attached,
// entries are also queued and published as JSON by worker threads on exchange "logging", route
// "logs.glimpsor.<trace id>", so the line never waits for the broker.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "lib/core/chan.hpp"
#include "lib/core/context.hpp"
#include "lib/core/json.hpp"
#include "lib/core/workers.hpp"
#include "src/errors/error.hpp"
#include "src/logger/levels.hpp"
#include "src/logger/logfile.hpp"
#include "src/logger/publisher.hpp"

namespace glimpsor::config {
struct Settings;
}

namespace glimpsor::logger {

// Longest text an entry keeps in its message, its error's message or a data value; longer ones
// (a request body, a target) are cut by ClipText.
inline constexpr std::size_t kLogTextLimit = 4096;

// The GLIMPSOR_LOG_PATH that sends the process log to standard error instead of a file.
inline constexpr std::string_view kStderrPath = "-";

// `text` cut to at most `limit` bytes (never inside a UTF-8 sequence) followed by the marker
// "...[cut N bytes]"; unchanged when it is no longer than `limit`.
std::string ClipText(std::string_view text, std::size_t limit = kLogTextLimit);

// `text` with its control characters (below 0x20, and 0x7f) written as "\n", "\r", "\t" or
// "\xNN", so that it cannot start a new line.
std::string EscapeControls(std::string_view text);

// One log record.
struct Entry {
  Lvl level = 0;
  std::string time;  // UTC, YYYY-MM-DDTHH:MM:SS
  std::string message;
  errors::Err error;  // may be absent
  core::Json data = core::Json::object();

  // The log line without its line feed: "<time> [<LEVEL>] <message>[ <error text>] <data JSON>",
  // message and error text with their control characters escaped. NewEntry cuts texts longer
  // than kLogTextLimit.
  std::string String() const;
  // The published form: "level", "time", "message", "error", "data", empty members left out.
  // nullopt when the data cannot be encoded.
  std::optional<std::string> Encode() const;
};

// A new entry stamped now. An `Error` record is copied, so later changes to the caller's record do
// not show; `data` is copied (a null or absent dictionary becomes an empty one).
Entry NewEntry(Lvl level, std::string message, errors::Err error, core::Json data);

class Logger {
 public:
  virtual ~Logger() = default;

  virtual errors::Status Close() = 0;
  virtual Lvl Level() = 0;
  // A level above DEBUG is ignored.
  virtual void SetLevel(Lvl l) = 0;
  virtual std::shared_ptr<Sink> Out() = 0;
  virtual void SetOut(std::shared_ptr<Sink> out) = 0;
  virtual void SetRill(std::shared_ptr<RillPublisher> rill) = 0;
  // Filters, writes and (when `publish`) queues one entry whose message is already formatted.
  virtual void Emit(const core::Context& ctx, Lvl level, errors::Err err, core::Json data,
                    std::string message, bool publish) = 0;

  // The arguments in their default text form, concatenated, with a blank between two neighbours
  // only when neither is text. Data built for the call is moved into the entry; data the caller
  // keeps is copied only when the entry passes the level filter.
  template <class... A>
  void Write(const core::Context& ctx, Lvl level, errors::Err err, core::Json&& data,
             const A&... args) {
    if (!Enabled(level)) return;
    Emit(ctx, level, std::move(err), std::move(data), Concat(args...), true);
  }
  template <class... A>
  void Write(const core::Context& ctx, Lvl level, errors::Err err, const core::Json& data,
             const A&... args) {
    if (!Enabled(level)) return;
    Emit(ctx, level, std::move(err), data, Concat(args...), true);
  }
  template <class... A>
  void Writef(const core::Context& ctx, Lvl level, errors::Err err, const core::Json& data,
              fmt::format_string<A...> f, A&&... args) {
    if (!Enabled(level)) return;
    Emit(ctx, level, std::move(err), data, fmt::format(f, std::forward<A>(args)...), true);
  }
  // Like Writef, but the entry is never published (used for the broker's own problems).
  template <class... A>
  void WriteNoRillf(const core::Context& ctx, Lvl level, errors::Err err, const core::Json& data,
                    fmt::format_string<A...> f, A&&... args) {
    if (!Enabled(level)) return;
    Emit(ctx, level, std::move(err), data, fmt::format(f, std::forward<A>(args)...), false);
  }
  // Leveled helpers for lines outside a request: no context values, published like Write. The
  // message is taken as it is; `data` may be omitted.
  void Debug(std::string_view msg, const core::Json& data = {}) {
    Line(LvlDebug, nullptr, msg, data);
  }
  void Info(std::string_view msg, const core::Json& data = {}) {
    Line(LvlInfo, nullptr, msg, data);
  }
  void Warn(errors::Err err, std::string_view msg, const core::Json& data = {}) {
    Line(LvlWarn, std::move(err), msg, data);
  }
  void Error(errors::Err err, std::string_view msg, const core::Json& data = {}) {
    Line(LvlError, std::move(err), msg, data);
  }
  // Formatted form of Info, for the few lines that carry values in their message.
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... args) {
    Writef(core::Context(), LvlInfo, nullptr, {}, f, std::forward<A>(args)...);
  }

  // Whether an entry of `level` would be written: the calls above check it before they format a
  // message, and a caller checks it before it builds costly data for an entry.
  virtual bool Enabled(Lvl level) = 0;

 private:
  void Line(Lvl level, errors::Err err, std::string_view msg, const core::Json& data) {
    if (!Enabled(level)) return;
    Emit(core::Context(), level, std::move(err), data, std::string(msg), true);
  }

  template <class T>
  static constexpr bool IsText = std::is_convertible_v<const T&, std::string_view>;

  template <class... A>
  static std::string Concat(const A&... args) {
    std::string out;
    bool prev_text = true;
    bool first = true;
    auto add = [&](const auto& a) {
      using T = std::decay_t<decltype(a)>;
      bool text = IsText<T>;
      if (!first && !text && !prev_text) out += ' ';
      if constexpr (IsText<T>) {
        out += std::string_view(a);
      } else {
        fmt::format_to(std::back_inserter(out), "{}", a);
      }
      prev_text = text;
      first = false;
    };
    (add(args), ...);
    return out;
  }
};

class Log : public Logger {
 public:
  // A logger with the given threshold writing to `out`; no publisher, no queue, no workers until
  // SetRill, which starts `publish_workers` of them.
  Log(Lvl level, std::shared_ptr<Sink> out, std::size_t publish_workers = 8);
  ~Log() override;

  // The process logger, as the settings give it: the log file of GLIMPSOR_LOG_PATH / _SIZE /
  // _COUNT (not opened yet), or standard error when the path is kStderrPath, the threshold of
  // GLIMPSOR_LOG_LEVEL and GLIMPSOR_LOG_WORKERS publish workers.
  static std::shared_ptr<Log> New(const config::Settings& settings);

  errors::Status Close() override;
  Lvl Level() override;
  void SetLevel(Lvl l) override;
  std::shared_ptr<Sink> Out() override;
  void SetOut(std::shared_ptr<Sink> out) override;
  // Attaches the publisher, creates the publish queue (LogChanLen) and starts the publish
  // workers. With 0 workers nothing would ever drain the queue, so entries are then not queued.
  void SetRill(std::shared_ptr<RillPublisher> rill) override;
  void Emit(const core::Context& ctx, Lvl level, errors::Err err, core::Json data,
            std::string message, bool publish) override;

  // Body of one publish worker: publishes queued entries until `ctx` ends or the queue is closed
  // and drained.
  void Worker(const core::Context& ctx);
  // Ends publishing for shutdown: closes the publish queue and lets the workers publish what it
  // holds until `ctx` ends, then stops them. The number of entries left unpublished. Entries
  // written afterwards still go to the log output, but no longer to the broker.
  std::size_t Drain(const core::Context& ctx);
  std::shared_ptr<core::Chan<Entry>> Ch();
  std::shared_ptr<RillPublisher> Rill();

 protected:
  bool Enabled(Lvl level) override;

 private:
  std::shared_mutex mu_;
  Lvl lvl_;
  std::shared_ptr<Sink> out_;
  std::shared_ptr<RillPublisher> rill_;
  std::shared_ptr<core::Chan<Entry>> ch_;
  const std::size_t publish_workers_;
  core::WorkerGroup workers_;
};

}  // namespace glimpsor::logger
