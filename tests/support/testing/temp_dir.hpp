// TempDir: a directory of a test's own, made under /tmp with a unique name and removed with
// everything in it when the object goes.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace glimpsor::testing {

class TempDir {
 public:
  // `prefix` starts the directory's name ("/tmp/<prefix>-XXXXXX").
  explicit TempDir(const std::string& prefix = "glimpsor-test") {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return;
    }
    dir_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  // The path of `name` in the directory.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // Writes `text` as the whole of file `name`; its path.
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
    return Path(name);
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace glimpsor::testing
