// ScopedEnv: sets environment variables for the length of a scope and restores what was there
// (a value, or the variable's absence) when the scope ends.
#pragma once

#include <stdlib.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace glimpsor::testing {

class ScopedEnv {
 public:
  using Value = std::optional<std::string>;  // nullopt: unset the variable

  ScopedEnv() = default;
  ScopedEnv(const char* name, Value value) { Set(name, std::move(value)); }
  ScopedEnv(const char* name, const char* value) { Set(name, value); }
  ScopedEnv(std::initializer_list<std::pair<const char*, Value>> vars) {
    for (const auto& [name, value] : vars)
      Set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void Set(const std::string& name, const char* value) {
    Set(name, value ? Value(value) : std::nullopt);
  }
  // Sets (or unsets) one more variable; its value before the first Set is what is restored.
  void Set(const std::string& name, Value value) {
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? Value(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, Value> saved_;
};

}  // namespace glimpsor::testing
