// Prints identifiers as the service makes them, for the uniqueness test: `threads` threads each
// write `count` request trace ids and `count` tracer ids, one per line ("t <id>" and "s <id>").
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/errors/request.hpp"
#include "src/stats/tracer/tracer.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s THREADS COUNT\n", argv[0]);
    return 2;
  }
  const int threads = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  std::mutex out;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::string lines;
      for (int i = 0; i < count; ++i) {
        lines += "t " + glimpsor::request::NewTraceID() + "\n";
        lines += "s " + std::to_string(glimpsor::stats::tracer::RandomID()) + "\n";
      }
      std::lock_guard lock(out);
      std::fwrite(lines.data(), 1, lines.size(), stdout);
    });
  }
  for (auto& t : pool)
    t.join();
  return 0;
}
