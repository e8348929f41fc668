/*
 * Takes a setting's text from the setting itself or from the file it names after "@", and polls
 * such a file for changes on a thread of its own. ReadSetting stamps the file before it reads it,
 * and WatchSetting passes that stamp on as the state the first look is compared with. A differing
 * stamp stays pending until it has held for the settle time; only then is the file read and its
 * text or failure given to the callback. Path, names and callback are set before the thread starts
 * and not changed afterwards.
 */
#include "src/server/setting_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "lib/core/duration.hpp"
#include "lib/core/scope.hpp"
#include "lib/core/text.hpp"

namespace glimpsor::server {
namespace {

std::string ErrnoText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// The leading 0 is the error field, so the stamp of a successful look cannot equal that of a
// failed one, whose errno is not 0.
FileStamp StampOf(const struct stat& st) {
  return FileStamp{0, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

}  // namespace

errors::Error SettingRefused(std::string_view setting, std::string_view what,
                             std::source_location where) {
  return errors::New(errors::ErrServer, std::string(setting) + ": " + std::string(what), where);
}

// A failed look is a state like any other: a file that stays missing gives equal stamps, while one
// that is deleted or comes back counts as a change.
FileStamp StampOfFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FileStamp{errno};
  return StampOf(st);
}

errors::Result<std::string> ReadSettingFile(const std::string& path, const SettingFileNames& names,
                                            FileStamp* read) {
  auto refused = [&](const std::string& what) { return SettingRefused(names.setting, what); };
  auto unreadable = [&](int err) {
    return refused("unable to read " + names.noun + " " + path + ": " + ErrnoText(err));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unreadable(errno);
  // Closes the descriptor on each return below, the refusals included.
  const core::AtExit closer{[fd] { ::close(fd); }};
  struct stat st;
  // Asks the open descriptor, not the path, so the answer is about the file being read even if
  // another has been renamed over it meanwhile.
  if (::fstat(fd, &st) != 0) return unreadable(errno);
  if (!S_ISREG(st.st_mode)) return refused(names.noun + " " + path + " is not a regular file");
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before it has any data; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Counts the bytes read instead of trusting the size from fstat, since the file may grow
    // meanwhile. 1048576 bytes pass and one more is refused, so the text never outgrows the limit
    // by more than one buffer.
    if (text.size() > kSettingFileLimit)
      return refused(names.noun + " " + path + " is larger than " +
                     std::to_string(kSettingFileLimit) + " bytes");
  }
  if (read != nullptr) {
    // Taken after the last read, so that a write made during the reading shows in the size or the
    // modification time.
    if (::fstat(fd, &st) != 0) return unreadable(errno);
    *read = StampOf(st);
  }
  return text;
}

// Only a leading "@" after trimming means a file: " @ /run/keys " names "/run/keys", while "a@b"
// is taken as the text itself.
errors::Result<SettingText> ReadSetting(std::string_view setting, const SettingFileNames& names) {
  setting = core::TrimBlanks(setting);
  if (!setting.starts_with('@')) return SettingText{std::string(setting), false, {}, {}};
  SettingText out;
  out.from_file = true;
  out.path = std::string(core::TrimBlanks(setting.substr(1)));
  if (out.path.empty())
    return SettingRefused(names.setting, "no " + names.noun + " is named after \"@\"");
  out.stamp = StampOfFile(out.path);
  auto text = ReadSettingFile(out.path, names);
  if (!text) return text.Failure();
  out.text = *std::move(text);
  return out;
}

// What the watch saw last. `applied`, `pending` and `since` are touched only by the thread.
struct FileWatch::State {
  std::string path;
  SettingFileNames names;
  std::shared_ptr<logger::Logger> log;
  Changed changed;
  std::chrono::nanoseconds every;
  std::chrono::nanoseconds settle;
  FileStamp applied;                 // the file as it was when it was last read
  std::optional<FileStamp> pending;  // a change not read yet, and since when it has been seen
  std::chrono::steady_clock::time_point since;
  // Held only for the timed wait below; it guards none of the fields.
  std::mutex mu;
  std::condition_variable_any wake;
  std::jthread thread;  // last: stopped and joined before the members above go

  // Reads the file once it has changed and settled since it was last read.
  void Refresh() {
    const FileStamp now = StampOfFile(path);
    if (now == applied) {
      pending.reset();  // changed and changed back before it settled: nothing to read
      return;
    }
    const auto at = std::chrono::steady_clock::now();
    // Each new stamp starts the settle time afresh. With a check and a settle of 1 s, a change
    // first seen at 10 s and another at 11 s leave nothing to read before 12 s.
    if (!pending || *pending != now) {
      pending = now;
      since = at;
      if (log) {
        log->Debug(names.subject + " changed, read once it stays unchanged",
                   core::Json{{"path", path},
                              {"size", static_cast<std::int64_t>(now.size)},
                              {"settle", core::FormatDuration(settle)}});
      }
      return;
    }
    if (at - since < settle) return;
    FileStamp read;
    errors::Result<std::string> text = ReadSettingFile(path, names, &read);
    // A failed read goes past this test, as there is no stamp to compare, and is reported to the
    // callback.
    if (text && read != now) {
      // Written to, or replaced, while it was read: what was read is not what settled.
      pending = read;
      since = at;
      return;
    }
    // Set for a failed read too, and before the callback runs, so an unreadable file is reported
    // once and not again until its stamp changes.
    applied = now;
    pending.reset();
    changed(text);
  }
};

FileWatch::FileWatch(std::string path, FileStamp stamp, SettingFileNames names,
                     std::shared_ptr<logger::Logger> log, Changed changed,
                     std::chrono::nanoseconds check_every, std::chrono::nanoseconds settle)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.path = std::move(path);
  s.names = std::move(names);
  s.log = std::move(log);
  s.changed = std::move(changed);
  s.every = check_every;
  s.settle = settle;
  s.applied = stamp;
  // Started last, once every field it reads is set. The reference stays good because the State
  // lives on the heap and joins this thread before its other members go.
  s.thread = std::jthread([&s](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(s.mu);
        // The predicate is always false, so the wait ends only when the interval is over or a stop
        // is requested, and a stop need not sit out the interval.
        s.wake.wait_for(lock, stop, s.every, [] { return false; });
      }
      if (stop.stop_requested()) break;
      s.Refresh();
    }
  });
}

// Defined here, where State is complete. It joins the thread, so the callback must not destroy its
// own watch.
FileWatch::~FileWatch() = default;

const std::string& FileWatch::Path() const {
  return state_->path;
}

std::unique_ptr<FileWatch> WatchSetting(const SettingText& source, SettingFileNames names,
                                        std::shared_ptr<logger::Logger> log,
                                        FileWatch::Changed changed,
                                        std::chrono::nanoseconds check_every,
                                        std::chrono::nanoseconds settle) {
  if (!source.from_file) return nullptr;
  return std::make_unique<FileWatch>(source.path, source.stamp, std::move(names), std::move(log),
                                     std::move(changed), check_every, settle);
}

}  // namespace glimpsor::server
