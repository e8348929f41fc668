#include <algorithm>
#include <chrono>

#include "lib/core/duration.hpp"
#include "lib/core/text.hpp"
#include "src/config/config.hpp"
#include "src/errors/request.hpp"
#include "src/logger/logger.hpp"

namespace glimpsor::logger {
namespace {

const char* const kLevelNames[] = {"NONE", "FATAL", "ERROR", "WARN", "INFO", "DEBUG"};

std::string NowText() {
  return core::UtcNowText("%Y-%m-%dT%H:%M:%S");
}

core::OrderedJson ErrorJson(const errors::Err& err) {
  if (const auto* e = errors::AsError(err)) return e->Json();
  if (const auto* s = dynamic_cast<const errors::ErrorString*>(err.get())) return s->Json();
  // A plain failure is published with its text as the message.
  return errors::ErrorString(err->Text()).Json();
}

// Cuts every text in `v` (nested ones too) to the logged limit.
void ClipTexts(core::Json& v) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    if (s.size() > kLogTextLimit) s = ClipText(s);
  } else if (v.is_structured()) {
    for (auto& item : v)
      ClipTexts(item);
  }
}

}  // namespace

std::string ClipText(std::string_view text, std::size_t limit) {
  return core::Clip(text, limit);
}

namespace {

void AppendEscapedControls(std::string& out, std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        core::AppendHex(out, {&c, 1});
    }
  }
}

// The log line of `e` followed by a line feed, appended to `out`.
void AppendLine(std::string& out, const Entry& e) {
  std::string name = LevelString(e.level);
  name.resize(5, ' ');
  // Control characters are escaped so that one entry is always one line: the message and a plain
  // error's text may carry what a client sent. JSON parts escape their own.
  out.reserve(out.size() + e.time.size() + e.message.size() + 160);
  out += e.time;
  out += " [";
  out += name;
  out += "] ";
  AppendEscapedControls(out, e.message);
  if (e.error) {
    out += ' ';
    AppendEscapedControls(out, e.error->Text());
  }
  if (core::Encodable(e.data)) {
    out += ' ';
    core::AppendJson(out, e.data);
  }
  out += '\n';
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedControls(out, text);
  return out;
}

std::string LevelString(Lvl l) {
  return l < 6 ? kLevelNames[l] : "UNKNOWN";
}

Lvl GetLevel(std::string_view name) {
  const std::string upper = core::Upper(name);
  for (Lvl l = 0; l < 6; ++l) {
    if (upper == kLevelNames[l]) return l;
  }
  return LvlInfo;
}

Entry NewEntry(Lvl level, std::string message, errors::Err error, core::Json data) {
  Entry e;
  e.level = level;
  e.message = message.size() > kLogTextLimit ? ClipText(message) : std::move(message);
  if (const auto* rec = errors::AsError(error)) {
    errors::Error copy = *rec;
    if (copy.msg.size() > kLogTextLimit) copy.msg = ClipText(copy.msg);
    e.error = errors::Share(std::move(copy));
  } else {
    e.error = std::move(error);
  }
  if (data.is_object()) {
    e.data = std::move(data);
    ClipTexts(e.data);
  }
  e.time = NowText();
  return e;
}

std::string Entry::String() const {
  std::string line;
  AppendLine(line, *this);
  line.pop_back();
  return line;
}

std::optional<std::string> Entry::Encode() const {
  if (!core::Encodable(data)) return std::nullopt;
  // The record {"level", "time", "message", "error", "data"} in that order, written as Dump
  // writes it, without copying the data into a record first.
  std::string out;
  out.reserve(message.size() + time.size() + 192);
  char sep = '{';
  auto member = [&](std::string_view name) {
    out += sep;
    sep = ',';
    out += '"';
    out += name;
    out += "\":";
  };
  if (level != 0) {
    member("level");
    out += std::to_string(level);
  }
  if (!time.empty()) {
    member("time");
    core::AppendJsonString(out, time);
  }
  if (!message.empty()) {
    member("message");
    core::AppendJsonString(out, message);
  }
  if (error) {
    member("error");
    core::AppendJson(out, ErrorJson(error));
  }
  if (!data.empty()) {
    member("data");
    core::AppendJson(out, data);
  }
  if (sep == '{') out += '{';
  out += "}\n";
  return out;
}

Log::Log(Lvl level, std::shared_ptr<Sink> out, std::size_t publish_workers)
    : lvl_(level), out_(std::move(out)), publish_workers_(publish_workers) {}

Log::~Log() {
  // Whoever needs to know whether the output closed cleanly calls Close first; here there is no
  // one left to tell.
  (void)Close();
}

std::shared_ptr<Log> Log::New(const config::Settings& settings) {
  const Lvl level = GetLevel(settings.log_level);
  const auto workers = static_cast<std::size_t>(std::int64_t{settings.log_workers});
  // "-" is standard error (a container's log): lines go there as they are, never rotated.
  if (settings.log_path == kStderrPath)
    return std::make_shared<Log>(level, std::make_shared<Stderr>(), workers);
  return std::make_shared<Log>(
      level, NewLogFile(settings.log_path, settings.log_size, settings.log_count), workers);
}

bool Log::Enabled(Lvl level) {
  std::shared_lock lock(mu_);
  return lvl_ >= level && out_ != nullptr;
}

Lvl Log::Level() {
  std::shared_lock lock(mu_);
  return lvl_;
}

void Log::SetLevel(Lvl l) {
  if (l > LvlDebug) return;
  std::unique_lock lock(mu_);
  lvl_ = l;
}

std::shared_ptr<Sink> Log::Out() {
  std::shared_lock lock(mu_);
  return out_;
}

void Log::SetOut(std::shared_ptr<Sink> out) {
  std::unique_lock lock(mu_);
  out_ = std::move(out);
}

std::shared_ptr<core::Chan<Entry>> Log::Ch() {
  std::shared_lock lock(mu_);
  return ch_;
}

std::shared_ptr<RillPublisher> Log::Rill() {
  std::shared_lock lock(mu_);
  return rill_;
}

void Log::Emit(const core::Context& ctx, Lvl level, errors::Err err, core::Json data,
               std::string message, bool publish) {
  std::shared_ptr<Sink> out;
  {
    std::shared_lock lock(mu_);
    if (lvl_ < level || out_ == nullptr) return;
    out = out_;
  }

  core::Json fields = data.is_object() ? std::move(data) : core::Json::object();
  if (const std::string* trace_id = request::FindTraceID(ctx); trace_id && !trace_id->empty()) {
    fields["trace_id"] = *trace_id;
  }
  Entry entry = NewEntry(level, std::move(message), std::move(err), std::move(fields));

  std::string line;
  AppendLine(line, entry);
  if (errors::Status written = out->Write(line); !written) {
    const errors::Err werr = written.Failure();
    auto err_out = std::make_shared<Stderr>();
    {
      std::unique_lock lock(mu_);
      out_ = err_out;
    }
    auto wrapped =
        errors::Plain("unable to write to log, reverting to stderr: " + werr->Text(), werr);
    Entry notice = NewEntry(LvlError, "unable to write to log, reverting to stderr", wrapped, {});
    // Standard error is the last resort: a failure there has nowhere left to go.
    (void)err_out->Write(notice.String() + "\n");
    Entry again = NewEntry(level, entry.message, werr, entry.data);
    (void)err_out->Write(again.String() + "\n");
  }

  if (!publish) return;
  if (auto ch = Ch()) ch->Send(core::Context(), std::move(entry));
}

void Log::SetRill(std::shared_ptr<RillPublisher> rill) {
  std::unique_lock lock(mu_);
  rill_ = std::move(rill);
  if (publish_workers_ == 0) return;  // nothing would drain a queue
  ch_ = std::make_shared<core::Chan<Entry>>(LogChanLen);
  workers_.Start(publish_workers_, [this](const core::Context& ctx) { Worker(ctx); });
}

void Log::Worker(const core::Context& ctx) {
  auto ch = Ch();
  if (!ch) return;
  core::Chan<Entry>::Receiver rx(*ch, kPublishLinger);
  while (auto entry = rx.Recv(ctx)) {
    std::string trace_id;
    if (auto it = entry->data.find("trace_id"); it != entry->data.end() && it->is_string()) {
      trace_id = it->get<std::string>();
    } else {
      trace_id = request::NewTraceID();
    }
    auto payload = entry->Encode();
    auto rill = Rill();
    if (!payload || !rill) continue;
    rill->Pub(ctx, "logging", "logs.glimpsor." + trace_id, std::move(*payload));
  }
}

std::size_t Log::Drain(const core::Context& ctx) {
  auto ch = Ch();
  if (!ch) return 0;
  ch->Close();
  // What is still queued when the time is up is what gets dropped. It is counted before the
  // workers are stopped: a stopped worker still takes entries off the queue (its publisher returns
  // at once), which would hide them from the count.
  const std::size_t left = workers_.Wait(ctx) ? 0 : ch->Len();
  workers_.Cancel();
  while (ch->TryRecv()) {
  }
  return left;
}

errors::Status Log::Close() {
  errors::Status result;
  {
    std::unique_lock lock(mu_);
    workers_.Cancel();
    if (ch_) ch_->Close();
    if (out_ && !std::dynamic_pointer_cast<Stderr>(out_)) {
      result = out_->Close();
      out_ = std::make_shared<Stderr>();
    }
  }
  // Joined outside the lock: a worker reads the publisher under it.
  workers_.Join();
  return result;
}

}  // namespace glimpsor::logger
