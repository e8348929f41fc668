// LogFile: an append-only log file kept below a size limit by rotating it into numbered backups
// ("<name>.1" newest … "<name>.<count>" oldest). Opened lazily on the first write.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "src/errors/error.hpp"
#include "src/errors/result.hpp"

namespace glimpsor::logger {

// A byte sink the logger writes whole lines to.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all of `p` in one call, or fails.
  virtual errors::Status Write(std::string_view p) = 0;
  virtual errors::Status Close() = 0;
};

// Standard error. Closing it does nothing.
class Stderr : public Sink {
 public:
  errors::Status Write(std::string_view p) override;
  errors::Status Close() override { return {}; }
};

class LogFile : public Sink {
 public:
  // `size` is the limit in bytes, `count` the number of backups kept (at least 1).
  LogFile(std::string name, std::int64_t size, std::int64_t count);
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends `p`, first opening the file or rotating it when `p` would not fit. Failures are Log
  // errors: "unable to write, value exceeds maximum log file size", "unable to open log file",
  // "unable to rotate log file", "unable to write to log file".
  errors::Status Write(std::string_view p) override;
  // Closes the live file ("unable to close log file" on failure).
  errors::Status Close() override;

  const std::string& Name() const { return name_; }
  std::int64_t Size() const { return size_; }
  std::int64_t Count() const { return count_; }

 private:
  // Writes all of `p` to the open file, whose room for it is already counted in len_; with the
  // lock held, shared or alone.
  errors::Status Append(std::string_view p);
  errors::Status OpenFile(std::int64_t w);
  errors::Status Rotate();
  errors::Status NewFile();
  errors::Status CycleFiles();
  errors::Status CloseFile();

  // Writers share the lock while they append to the open file; opening and rotating take it alone.
  std::shared_mutex mu_;
  const std::string name_;
  const std::int64_t size_;
  const std::int64_t count_;
  int fd_ = -1;
  std::atomic<std::int64_t> len_ = 0;  // bytes in the live file, counting writes under way
};

// The log file from the settings' megabyte size (0 or less gives 100) and backup count (0 or less
// gives 1).
std::shared_ptr<LogFile> NewLogFile(std::string name, std::int64_t size_mb, std::int64_t count);

}  // namespace glimpsor::logger
