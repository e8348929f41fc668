#include "src/logger/logfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/logger/levels.hpp"

namespace glimpsor::logger {
namespace {

errors::Err Fail(const char* msg, const errors::Err& cause = nullptr) {
  errors::Error e =
      cause ? errors::Wrap(cause, errors::ErrLog, msg) : errors::New(errors::ErrLog, msg);
  return errors::Share(std::move(e));
}

errors::Err Sys(const std::string& what) {
  return errors::Plain(what + ": " + std::strerror(errno));
}

// Creates `dir` and its missing parents with the given permission bits.
bool MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return true;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirs(dir.substr(0, slash), mode))
    return false;
  return mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

errors::Status Stderr::Write(std::string_view p) {
  std::size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(STDERR_FILENO, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Sys("write /dev/stderr");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

LogFile::LogFile(std::string name, std::int64_t size, std::int64_t count)
    : name_(std::move(name)), size_(size), count_(count) {}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<LogFile> NewLogFile(std::string name, std::int64_t size_mb, std::int64_t count) {
  if (size_mb <= 0) size_mb = 100;
  if (count <= 0) count = 1;
  return std::make_shared<LogFile>(std::move(name), size_mb * MB, count);
}

errors::Status LogFile::Write(std::string_view p) {
  auto w = static_cast<std::int64_t>(p.size());
  if (w > size_) return Fail("unable to write, value exceeds maximum log file size");
  {
    // The usual case: the file is open and the line fits. Several threads append at once: the
    // descriptor is in append mode, so each write lands whole at the end of the file, and the
    // room is reserved first, so together they never pass the size limit.
    std::shared_lock lock(mu_);
    if (fd_ >= 0) {
      if (len_.fetch_add(w) + w <= size_) return Append(p);
      len_.fetch_sub(w);
    }
  }
  std::unique_lock lock(mu_);
  if (fd_ < 0 && !OpenFile(w)) return Fail("unable to open log file");
  if (len_ + w > size_ && !Rotate()) return Fail("unable to rotate log file");
  len_ += w;
  return Append(p);
}

errors::Status LogFile::Append(std::string_view p) {
  std::size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      len_ -= static_cast<std::int64_t>(p.size() - done);  // the room not used
      return Fail("unable to write to log file");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

errors::Status LogFile::Close() {
  std::unique_lock lock(mu_);
  return CloseFile();
}

errors::Status LogFile::OpenFile(std::int64_t w) {
  struct stat st;
  if (stat(name_.c_str(), &st) != 0) {
    if (errno == ENOENT) return NewFile();
    return Fail("unable to retrieve log file information");
  }
  if (w + st.st_size >= size_) return Rotate();
  int fd = ::open(name_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return NewFile();
  fd_ = fd;
  len_ = st.st_size;
  return {};
}

errors::Status LogFile::Rotate() {
  if (errors::Status closed = CloseFile(); !closed) return closed;
  return NewFile();
}

errors::Status LogFile::NewFile() {
  auto slash = name_.find_last_of('/');
  std::string dir = slash == std::string::npos ? "" : name_.substr(0, slash);
  if (!MakeDirs(dir, 0744)) return Fail("unable to create log directory");
  if (Exists(name_)) {
    if (errors::Status cycled = CycleFiles(); !cycled)
      return Fail("unable to rename log file", cycled.Failure());
  }
  int fd = ::open(name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("unable to create new log file");
  fd_ = fd;
  len_ = 0;
  return {};
}

errors::Status LogFile::CycleFiles() {
  for (std::int64_t i = count_; i >= 1; --i) {
    std::string backup = name_ + "." + std::to_string(i);
    if (!Exists(backup)) continue;
    if (i == count_) {
      if (::unlink(backup.c_str()) != 0) return Fail("unable to remove log backup file");
    } else {
      std::string next = name_ + "." + std::to_string(i + 1);
      if (::rename(backup.c_str(), next.c_str()) != 0)
        return Fail("unable to rename log backup file");
    }
  }
  if (count_ > 0 && ::rename(name_.c_str(), (name_ + ".1").c_str()) != 0) {
    return Fail("unable to backup log file");
  }
  return {};
}

errors::Status LogFile::CloseFile() {
  if (fd_ < 0) return {};
  // Linux releases the descriptor even when close reports a failure, so the file is never kept as
  // live after a failed close: closing the number again could close a file opened since.
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return Fail("unable to close log file");
  return {};
}

}  // namespace glimpsor::logger
