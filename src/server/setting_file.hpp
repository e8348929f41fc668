// A file a credential setting names ("@<path>"): read whole, and watched for changes on a thread of
// its own. Access tokens (access_tokens.hpp) and signing keys (signing.hpp) are read this way.
//
// A read opens the file without waiting (a FIFO would block an ordinary open until a writer came)
// and takes it only when it is a regular file within kSettingFileLimit bytes. Failures are Server
// errors "<setting>: ..." naming the file by its path and its noun ("token file"); no text made
// here holds what the file holds.
//
// A watch looks at the file's identity, size and modification time about once a `check_every`. A
// change is taken only once the file has stayed as it is for `settle` (a file still being written
// is never read half-way), and only when the file read is still the one looked at; a file replaced
// by renaming a complete new one over it is the way to change it. Each taken change hands the
// file's text, or why it could not be read, to the watch's callback, on the watch's thread; the
// owner decides what a bad text means. Destroying the watch stops its thread and waits for it
// (never longer than one read and one callback).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/errors/result.hpp"
#include "src/logger/logger.hpp"

namespace glimpsor::server {

// How often a watched file is looked at.
inline constexpr std::chrono::seconds kSettingFileCheck{1};
// How long a changed file must stay unchanged before it is read.
inline constexpr std::chrono::seconds kSettingFileSettle{1};
// Largest file read; a longer one is refused like an unreadable one.
inline constexpr std::size_t kSettingFileLimit = 1 << 20;

// What names a setting's file in failures and log lines.
struct SettingFileNames {
  std::string setting;  // "GLIMPSOR_API_TOKENS"
  std::string noun;     // "token file"
  std::string subject;  // "access token file", as the DEBUG line about a change names it
};

// The Server error "<setting>: <what>".
errors::Error SettingRefused(std::string_view setting, std::string_view what,
                             std::source_location where = std::source_location::current());

// What a look at a file saw: its identity, size and modification time, or why it could not be
// looked at. Two equal stamps mean the file is taken to be unchanged.
struct FileStamp {
  int error = 0;  // errno of a failed look; 0 when the fields below hold
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  time_t mtime_s = 0;
  long mtime_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOfFile(const std::string& path);

// The file's text. `read`, when given, gets the stamp of the file that was read, as it was once it
// had been read.
errors::Result<std::string> ReadSettingFile(const std::string& path, const SettingFileNames& names,
                                            FileStamp* read = nullptr);

// What a credential setting gives to read: its own text (a list), or that of the file "@<path>"
// names, with the file's stamp as it was looked at before it was read (so that a change made while
// it is read is seen by the first check of a watch).
struct SettingText {
  std::string text;
  bool from_file = false;
  std::string path;
  FileStamp stamp;
};

// The text of `setting`, trimmed; the Server error "<setting>: no <noun> is named after "@"" or
// that of the file's read.
errors::Result<SettingText> ReadSetting(std::string_view setting, const SettingFileNames& names);

class FileWatch {
 public:
  using Changed = std::function<void(const errors::Result<std::string>& text)>;

  // Watches `path`, taken to be as `stamp` says when it was last read; `log` (may be null) gets a
  // DEBUG line when a change is first seen.
  FileWatch(std::string path, FileStamp stamp, SettingFileNames names,
            std::shared_ptr<logger::Logger> log, Changed changed,
            std::chrono::nanoseconds check_every = kSettingFileCheck,
            std::chrono::nanoseconds settle = kSettingFileSettle);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  const std::string& Path() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A watch of the file `source` was read from, calling `changed` with each new text; null when the
// setting named no file.
std::unique_ptr<FileWatch> WatchSetting(const SettingText& source, SettingFileNames names,
                                        std::shared_ptr<logger::Logger> log,
                                        FileWatch::Changed changed,
                                        std::chrono::nanoseconds check_every,
                                        std::chrono::nanoseconds settle);

}  // namespace glimpsor::server
