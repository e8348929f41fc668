/*
 * Checks the logger from level names up to whole runs. An entry is made from a level, message,
 * error and data, written as one line to a sink and, where a publisher is set, handed to worker
 * threads that publish it as JSON. Memory or failing sinks and a recording publisher stand at the
 * two ends. Publishing runs on other threads, so tests that count published entries first wait for
 * the publisher or drain the log. Tests of standard error redirect descriptor 2 for the whole
 * process and must put it back.
 */
#include "src/logger/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>

#include "src/config/config.hpp"
#include "src/errors/request.hpp"
#include "tests/support/testing/log_sink.hpp"
#include "tests/support/testing/publisher.hpp"

using namespace std::chrono_literals;
using core::Context;
using core::Json;
namespace errors = glimpsor::errors;
namespace logger = glimpsor::logger;
using glimpsor::testing::MemorySink;
using glimpsor::testing::RecordingPublisher;
using logger::Log;

namespace {

// Fails every write.
class BrokenSink : public logger::Sink {
 public:
  errors::Status Write(std::string_view) override { return errors::Plain("disk on fire"); }
  // Closing succeeds, so any failure a test sees comes from writing.
  errors::Status Close() override { return {}; }
};

// Group 1 is the tag of exactly five characters, group 2 the rest of the line. The dot does not
// match a newline, so an entry spread over two lines fails to match.
const std::regex kLine(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d \[(.{5})\] (.*)\n$)");

}  // namespace

TEST(Levels, NamesAndParsing) {
  EXPECT_EQ(logger::LevelString(0), "NONE");
  EXPECT_EQ(logger::LevelString(5), "DEBUG");
  EXPECT_EQ(logger::LevelString(7), "UNKNOWN");
  struct Case {
    const char* name;
    logger::Lvl want;
  };
  // Case does not matter. Text that names no level falls back to 4, and that includes digits: "5"
  // gives 4, not level 5.
  for (auto c : {Case{"warn", 3}, Case{"WaRn", 3}, Case{"none", 0}, Case{"DEBUG", 5}, Case{"5", 4},
                 Case{"verbose", 4}, Case{"", 4}}) {
    EXPECT_EQ(logger::GetLevel(c.name), c.want) << c.name;
  }
}

TEST(Entry, LineFormat) {
  struct Case {
    logger::Lvl level;
    const char* tag;
  };
  // The tag is the level's name brought to five characters: INFO is padded with a space, UNKNOWN
  // is cut to UNKNO.
  for (auto c : {Case{4, "INFO "}, Case{3, "WARN "}, Case{0, "NONE "}, Case{2, "ERROR"},
                 Case{1, "FATAL"}, Case{5, "DEBUG"}, Case{7, "UNKNO"}}) {
    auto line = logger::NewEntry(c.level, "server closing", nullptr, {}).String() + "\n";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    EXPECT_EQ(m[1], c.tag);
    // Absent data still shows as {} in the line, although the published record leaves it out.
    EXPECT_EQ(m[2], "server closing {}");
  }
  auto err = errors::New(errors::ErrServer, "bad");
  auto e = logger::NewEntry(2, "m", errors::Share(err), Json{{"z", 1}, {"a", "<x>"}});
  // The error's text stands between message and data, and the data's keys come out sorted: "a"
  // before "z", though given the other way round.
  EXPECT_TRUE(e.String().ends_with(" [ERROR] m " + err.Text() + R"( {"a":"\u003cx\u003e","z":1})"));
  // Data that cannot be encoded is left out of the line.
  auto nan = logger::NewEntry(4, "m", nullptr, Json{{"v", std::nan("")}});
  EXPECT_TRUE(nan.String().ends_with("[INFO ] m"));
  // The two forms differ here: the line loses only its data, while the record is not produced at
  // all.
  EXPECT_FALSE(nan.Encode().has_value());
}

// The line and the published record are written straight into their text; they must read as the
// documents they stand for would dump.
TEST(Entry, LineAndRecordAreWhatTheirDocumentsDumpTo) {
  // Builds the expected line the slow way, from whole documents. Message and error text both pass
  // through EscapeControls; the data needs no such step, as JSON escapes control characters
  // itself.
  auto line_of = [](const logger::Entry& e) {
    std::string name = logger::LevelString(e.level);
    name.resize(5, ' ');
    std::string line = e.time + " [" + name + "] " + logger::EscapeControls(e.message);
    if (e.error) line += " " + logger::EscapeControls(e.error->Text());
    if (core::Encodable(e.data)) line += " " + core::Dump(e.data);
    return line;
  };
  // Builds the expected record as an ordered document, so members keep the order level, time,
  // message, error, data. Zero or empty members are left out.
  auto record_of = [](const logger::Entry& e) {
    core::OrderedJson j = core::OrderedJson::object();
    if (e.level != 0) j["level"] = e.level;
    if (!e.time.empty()) j["time"] = e.time;
    if (!e.message.empty()) j["message"] = e.message;
    // An error record is nested with its own structure; any other error is reduced to its text and
    // takes the form of an ErrorString.
    if (const auto* rec = errors::AsError(e.error)) {
      j["error"] = rec->Json();
    } else if (const auto* str = dynamic_cast<const errors::ErrorString*>(e.error.get())) {
      j["error"] = str->Json();
    } else if (e.error) {
      j["error"] = errors::ErrorString(e.error->Text()).Json();
    }
    if (!e.data.empty()) j["data"] = e.data;
    return core::Dump(j) + "\n";
  };
  // Holds what an encoder may treat specially: HTML characters, quote, backslash, tab, newline, a
  // two-byte character, the line separator U+2028, and a last byte that is not valid UTF-8.
  const std::string odd = "<b>&amp;</b> \"q\" \\ tab\t nl\n caf\xc3\xa9 \xe2\x80\xa8 bad\xff";
  const errors::Err errs[] = {
      nullptr,
      errors::Share(errors::New(errors::ErrServer, "bad " + odd)),
      errors::Plain("plain " + odd),
      std::make_shared<errors::ErrorString>("string " + odd),
  };
  // An empty object, a flat one, a nested one with the odd text as key and value, and null. Empty
  // and null data must both vanish from the record.
  const Json datas[] = {
      Json::object(),
      Json{{"kind", "GET"}, {"uri", "/health"}, {"remote", "127.0.0.1:5000"}, {"latency", "1ms"}},
      Json{{odd, odd}, {"n", {{"list", {1, -2, 2.5, true, nullptr, odd}}}}, {"u", 7u}},
      Json(),
  };
  // Level 0 is left out of the record, 4 is an ordinary one, and 7 has no name. With 3 messages, 4
  // errors and 4 data values this makes 144 entries, each compared with and without a time.
  for (logger::Lvl level : {0u, 4u, 7u}) {
    for (const std::string& message : {std::string(), std::string("request processed"), odd}) {
      for (const auto& err : errs) {
        for (const Json& data : datas) {
          logger::Entry e = logger::NewEntry(level, message, err, data);
          EXPECT_EQ(e.String(), line_of(e)) << message;
          EXPECT_EQ(e.Encode(), record_of(e)) << message;
          // NewEntry fills in a time, so clearing it by hand is the way to reach the record
          // without one.
          e.time.clear();
          e.data = data;  // as it is: a null data member is left out of the record too
          EXPECT_EQ(e.String(), line_of(e)) << message;
          EXPECT_EQ(e.Encode(), record_of(e)) << message;
        }
      }
    }
  }
}

TEST(Entry, ControlCharactersNeverStartALine) {
  struct Case {
    std::string message;
    std::string shown;
  };
  // In the first case a raw newline would make the rest of the message read as an entry of its
  // own. The second has short escapes for \r and \t and hexadecimal ones for the others; its NUL
  // is added as a std::string because a literal would end there. The third shows that UTF-8 text
  // and a backslash already present are left alone.
  for (const auto& c : {
           Case{"invalid target url: http://a\n2020-01-01T00:00:00 [INFO ] forged",
                "invalid target url: http://a\\n2020-01-01T00:00:00 [INFO ] forged"},
           Case{"cr\r tab\t bell\a del\x7f nul" + std::string(1, '\0') + "!",
                "cr\\r tab\\t bell\\x07 del\\x7f nul\\x00!"},
           Case{"caf\xc3\xa9 \\n stays", "caf\xc3\xa9 \\n stays"},
       }) {
    auto err = errors::Plain("cause\nforged");
    std::string line = logger::NewEntry(2, c.message, err, Json{{"k", "v\n"}}).String();
    // Message, error and data each carry a newline in the first case, so this covers all three
    // ways one could reach the line.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_NE(line.find("] " + c.shown + " cause\\nforged {"), std::string::npos) << line;
  }
  // The published form keeps the message as it was; JSON escapes it there.
  auto e = logger::NewEntry(4, "a\nb", nullptr, {});
  EXPECT_EQ(Json::parse(*e.Encode())["message"], "a\nb");
}

TEST(Entry, LongTextsAreCutWithAMarker) {
  const std::string big(10000, 'x');
  auto rec = errors::New(errors::ErrInvalidParameter, "invalid target url: " + big);
  // Cutting applies to the message, to the error's own message, and to strings at any depth of the
  // data tried here: a member, and an array inside an object.
  auto e = logger::NewEntry(2, big, errors::Share(rec),
                            Json{{"body", big}, {"query", {{"url", {big, "short"}}}}});
  // The limit is 4096 bytes, so 10000 - 4096 = 5904 are cut. The error's message is 20 bytes
  // longer and loses 5924; its marker also has 19 characters, which the size check below adds to
  // the limit.
  const std::string cut = std::string(logger::kLogTextLimit, 'x') + "...[cut 5904 bytes]";
  EXPECT_EQ(e.message, cut);
  EXPECT_EQ(e.data["body"], cut);
  EXPECT_EQ(e.data["query"]["url"][0], cut);
  EXPECT_EQ(e.data["query"]["url"][1], "short");
  EXPECT_EQ(errors::AsError(e.error)->msg.size(), logger::kLogTextLimit + 19);
  EXPECT_LT(e.String().size(), 5 * logger::kLogTextLimit);  // four cut texts and the rest
  // A cut never splits a UTF-8 sequence, and short texts are untouched.
  std::string accents = std::string(4095, 'a') + "\xc3\xa9z";
  // The text has 4098 bytes, and a cut at 4096 would fall between the two bytes of the accented
  // letter. It moves back to 4095, so 3 bytes are reported as cut.
  EXPECT_EQ(logger::ClipText(accents), std::string(4095, 'a') + "...[cut 3 bytes]");
  EXPECT_EQ(logger::ClipText("short"), "short");
  // Exactly at the limit nothing is cut.
  EXPECT_EQ(logger::ClipText(std::string(4096, 'b')), std::string(4096, 'b'));
}

TEST(Entry, CopiesTheCallersErrorRecord) {
  auto rec = std::make_shared<errors::Error>(errors::New(errors::ErrServer, "before"));
  auto e = logger::NewEntry(2, "m", rec, {});
  // Had the entry shared the caller's record, this later change would show up in it.
  rec->msg = "after";
  EXPECT_EQ(errors::AsError(e.error)->msg, "before");
}

TEST(Log, FiltersByThresholdAndAddsTraceId) {
  auto sink = std::make_shared<MemorySink>();
  // Threshold 3 lets through entries whose level is 3 or lower. LvlNone is 0, so it passes, while
  // Info (4) and Debug (5) are dropped.
  Log log(logger::GetLevel("warn"), sink);
  log.Writef(Context(), logger::LvlInfo, nullptr, {}, "hidden {}", 1);
  log.Write(Context(), logger::LvlDebug, nullptr, {}, "hidden");
  log.Write(Context(), logger::LvlNone, nullptr, {}, "always");
  auto ctx = Context::WithValue(Context(), glimpsor::request::CtxKeyTraceID, std::string("abc"));
  // Write joins its arguments with a space only between two that are not text: "n=", 3, 4, "x"
  // becomes "n=3 4x". The trace ID of the context replaces the trace_id the caller put in the
  // data.
  log.Write(ctx, logger::LvlWarn, nullptr, Json{{"trace_id", "mine"}, {"k", 1}}, "n=", 3, 4, "x");
  // Level 6 is out of range and is ignored, so the threshold stays at 3.
  log.SetLevel(6);
  EXPECT_EQ(log.Level(), 3u);
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("[NONE ] always {}\n"));
  EXPECT_TRUE(lines[1].ends_with(R"([WARN ] n=3 4x {"k":1,"trace_id":"abc"})"
                                 "\n"))
      << lines[1];
}

TEST(Log, PublishesEntriesAsJson) {
  auto sink = std::make_shared<MemorySink>();
  auto pub = std::make_shared<RecordingPublisher>();
  Log log(logger::LvlInfo, sink, 2);
  log.SetRill(pub);
  auto ctx = Context::WithValue(Context(), glimpsor::request::CtxKeyTraceID, std::string("abc"));
  log.Write(ctx, logger::LvlInfo, errors::Share(errors::New(errors::ErrLog, "e")), {}, "traced");
  log.Printf("plain {}", "entry");
  log.WriteNoRillf(Context(), logger::LvlError, nullptr, {}, "broker down");
  log.Write(Context(), logger::LvlDebug, nullptr, {}, "filtered");

  auto got = pub->WaitFor(2);
  std::this_thread::sleep_for(50ms);  // nothing more arrives
  got = pub->WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  // Two workers may deliver in either order, so the entries are sorted before each is checked.
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.payload > b.payload; });
  EXPECT_EQ(got[0].exchange, "logging");
  // The last part of the route is the trace ID taken from the context.
  EXPECT_EQ(got[0].route, "logs.glimpsor.abc");
  Json traced = Json::parse(got[0].payload);
  EXPECT_EQ(traced["level"], 4);
  EXPECT_EQ(traced["message"], "traced");
  EXPECT_EQ(traced["error"]["code"]["name"], "Log");
  EXPECT_EQ(traced["data"], (Json{{"trace_id", "abc"}}));
  EXPECT_TRUE(got[0].payload.ends_with("}\n"));
  // Checked on the raw text, since a parsed document would not show that level and time come
  // first.
  EXPECT_TRUE(got[0].payload.starts_with(R"({"level":4,"time":")"));

  Json plain = Json::parse(got[1].payload);
  EXPECT_FALSE(plain.contains("data"));
  EXPECT_FALSE(plain.contains("error"));
  // Without a trace ID the route ends in a version 4 UUID: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      got[1].route,
      std::regex(
          R"(logs\.glimpsor\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})")))
      << got[1].route;
  EXPECT_EQ(sink->Lines().size(), 3u);  // the broker line is written, just not published
}

TEST(Log, ZeroWorkersNeverBlockWriters) {
  auto pub = std::make_shared<RecordingPublisher>();
  Log log(logger::LvlInfo, std::make_shared<MemorySink>(), 0);
  log.SetRill(pub);
  // Ten more entries than the queue length: if they were queued with no worker to take them out,
  // the loop would block and the test would hang.
  for (std::size_t i = 0; i < logger::LogChanLen + 10; ++i)
    log.Printf("entry {}", i);
  EXPECT_EQ(log.Ch(), nullptr);
}

TEST(Log, ManyWritersAllPublished) {
  auto sink = std::make_shared<MemorySink>();
  auto pub = std::make_shared<RecordingPublisher>();
  Log log(logger::LvlInfo, sink, 4);
  log.SetRill(pub);
  constexpr int kThreads = 8, kEach = 1000;  // more than the queue holds: writers wait for room
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which holds because the threads are joined before those objects go.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        log.Writef(Context(), logger::LvlInfo, nullptr, {}, "{}-{}", t, i);
    });
  }
  for (auto& w : writers)
    w.join();
  EXPECT_EQ(pub->WaitFor(kThreads * kEach).size(), static_cast<std::size_t>(kThreads * kEach));
  // No entry may be lost or written twice on either side: 8 threads with 1000 entries each give
  // 8000 lines and 8000 published records.
  EXPECT_EQ(sink->Lines().size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_TRUE(log.Close());
  EXPECT_TRUE(sink->Closed());
}

TEST(Log, WriteFailureRevertsToStderrForGood) {
  // Capture standard error in a file for the length of the test.
  std::string path = ::testing::TempDir() + "glimpsor-stderr-" + std::to_string(getpid());
  // Keeps a second descriptor for the real standard error, the only way back once descriptor 2
  // points at the file.
  int saved = dup(2);
  FILE* f = fopen(path.c_str(), "w+");
  ASSERT_NE(f, nullptr);
  dup2(fileno(f), 2);

  auto pub = std::make_shared<RecordingPublisher>();
  Log log(logger::LvlInfo, std::make_shared<BrokenSink>(), 1);
  log.SetRill(pub);
  // The first write fails, so the log switches to standard error, notes the switch there, and
  // writes this entry again with the sink's error in place of "orig".
  log.Write(Context(), logger::LvlWarn, errors::Share(errors::New(errors::ErrServer, "orig")),
            Json{{"k", "v"}}, "first");
  log.Printf("second");
  EXPECT_NE(std::dynamic_pointer_cast<logger::Stderr>(log.Out()), nullptr);
  EXPECT_TRUE(log.Close());  // standard error is never closed

  // Anything still buffered must reach the file before descriptor 2 is pointed back.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  fclose(f);
  std::remove(path.c_str());

  // The note on the switch, the entry that failed, and "second". The note appears once, since
  // later entries go straight to standard error.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].find("[ERROR] unable to write to log, reverting to stderr unable to write "
                            "to log, reverting to stderr: disk on fire {}") != std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[1].find(R"([WARN ] first disk on fire {"k":"v"})") != std::string::npos)
      << lines[1];
  EXPECT_TRUE(lines[2].find("[INFO ] second {}") != std::string::npos) << lines[2];
  // The failed entry is still published, with the caller's error.
  auto got = pub->WaitFor(2);
  ASSERT_GE(got.size(), 1u);
}

TEST(Log, AfterCloseLinesGoToStderrAndNothingIsQueued) {
  auto sink = std::make_shared<MemorySink>();
  auto pub = std::make_shared<RecordingPublisher>();
  Log log(logger::LvlInfo, sink, 1);
  log.SetRill(pub);
  EXPECT_TRUE(log.Close());
  EXPECT_TRUE(sink->Closed());
  log.SetOut(sink);  // keep the line out of the test's stderr
  log.Printf("late");
  EXPECT_EQ(sink->Lines().size(), 1u);
  // Leaves time for a record to arrive if one had been queued after all; without the pause the
  // check below could pass too early.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(pub->WaitFor(0).empty());
}

TEST(Log, DrainPublishesWhatIsQueuedOrCountsWhatIsLeft) {
  {
    auto sink = std::make_shared<MemorySink>();
    auto pub = std::make_shared<RecordingPublisher>();
    Log log(logger::LvlInfo, sink, 2);
    log.SetRill(pub);
    for (int i = 0; i < 500; ++i)
      log.Printf("entry {}", i);
    // The deadline is far longer than the work needs, so Drain should end because the queue is
    // empty and not because time ran out.
    auto [ctx, cancel] = Context::WithTimeout(Context(), 10s);
    EXPECT_EQ(log.Drain(ctx), 0u);
    EXPECT_EQ(pub->Count(), 500u);
    // Later entries are written but no longer published, and writing never waits.
    log.Printf("after the drain");
    EXPECT_EQ(sink->Lines().size(), 501u);
    EXPECT_EQ(pub->Count(), 500u);
  }
  {
    auto pub = std::make_shared<RecordingPublisher>();
    pub->Hold(true);
    Log log(logger::LvlInfo, std::make_shared<MemorySink>(), 1);
    log.SetRill(pub);
    for (int i = 0; i < 10; ++i)
      log.Printf("entry {}", i);
    // The one worker holds the first entry in the publisher; the other nine are left.
    auto [ctx, cancel] = Context::WithTimeout(Context(), 300ms);
    // Drain gives up after 300 ms and returns what is still queued: 10 - 1 = 9. The entry in the
    // worker's hands is not counted.
    EXPECT_EQ(log.Drain(ctx), 9u);
    EXPECT_EQ(pub->Count(), 0u);
  }
}

namespace {

// Points standard error at a file for its lifetime and gives back what was written there.
class StderrCapture {
 public:
  explicit StderrCapture(std::filesystem::path file) : file_(std::move(file)) {
    // Text buffered before the redirection belongs to the real standard error, so it is flushed
    // first.
    std::fflush(stderr);
    saved_ = dup(2);
    // O_TRUNC matters because the same file is used for case after case; without it, lines of an
    // earlier case would be counted again.
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { Restore(); }
  // May be called more than once. The first call puts standard error back and marks that with -1;
  // later ones, the destructor's included, only read the file again. The destructor covers a scope
  // left without an explicit call.
  std::string Restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

}  // namespace

TEST(Log, NewLogsToStandardErrorForADashAndToTheFileOtherwise) {
  // Lines past the rotation limit of GLIMPSOR_LOG_SIZE=1 (1 MiB) and GLIMPSOR_LOG_COUNT=1.
  const std::string filler(1000, 'x');
  // 1500 lines of a little over 1000 bytes come to about 1.5 MB, enough to pass the 1 MiB limit
  // once but not twice.
  constexpr int kLines = 1500;
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("glimpsor-logpath-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "cwd");
  const auto cwd = std::filesystem::current_path();
  // A directory of its own makes the relative path "./-" land in a known place and lets the test
  // see whether a file named "-" appears.
  std::filesystem::current_path(dir / "cwd");

  struct Case {
    std::string path;
    bool to_stderr;
    std::filesystem::path file;  // where the lines land otherwise
  };
  // The dash must come first: its check needs the working directory to be empty, and the second
  // case leaves a file there.
  const Case cases[] = {
      {"-", true, {}},
      {"./-", false, dir / "cwd" / "-"},
      {(dir / "file.log").string(), false, dir / "file.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("GLIMPSOR_LOG_PATH=" + c.path);
    glimpsor::config::Settings settings;
    settings.log_path = c.path;
    settings.log_size = 1;
    settings.log_count = 1;
    StderrCapture capture(dir / "stderr");
    {
      // The inner scope destroys the log before standard error is restored, so nothing it writes
      // on the way out escapes the capture.
      auto log = Log::New(settings);
      for (int i = 0; i < kLines; ++i)
        log->Printf("line {} {}", i, filler);
      EXPECT_TRUE(log->Close());
    }
    std::string err = capture.Restore();
    if (c.to_stderr) {
      // All lines are there, so the size limit that rotates a file drops nothing from standard
      // error.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), kLines);
      EXPECT_NE(err.find("[INFO ] line 0 x"), std::string::npos);
      EXPECT_NE(err.find("[INFO ] line 1499 x"), std::string::npos);
      // Nothing was written to, or rotated into, a file of that name.
      EXPECT_TRUE(std::filesystem::is_empty(dir / "cwd"));
    } else {
      EXPECT_EQ(err, "");
      EXPECT_TRUE(std::filesystem::exists(c.file));
      EXPECT_TRUE(std::filesystem::exists(c.file.string() + ".1")) << "the file was not rotated";
    }
  }
  // The old working directory is restored before the tree is removed, since the process would
  // otherwise stand in a deleted directory for the tests that follow.
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
}
