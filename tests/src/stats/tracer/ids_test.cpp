// Identifiers must be unique across threads and across processes started together: two instances
// of a service in a fleet must never write the same trace ids.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <set>
#include <string>

namespace {

// The lines `ids_source` prints, "t <trace id>" and "s <span id>".
std::vector<std::string> Ids(int threads, int count) {
  std::string cmd = std::string(GLIMPSOR_BINARY_DIR) + "/tests/src/stats/tracer/ids_source " +
                    std::to_string(threads) + " " + std::to_string(count);
  std::vector<std::string> lines;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return lines;
  char buf[128];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(std::move(line));
  }
  EXPECT_EQ(::pclose(p), 0);
  return lines;
}

TEST(Identifiers, NoTwoThreadsOrProcessesShareOne) {
  constexpr int kThreads = 8, kCount = 10000;
  // Both processes start together, as two instances of a fleet would.
  auto a = std::async(std::launch::async, Ids, kThreads, kCount);
  auto b = std::async(std::launch::async, Ids, kThreads, kCount);
  std::vector<std::string> all = a.get();
  for (auto& line : b.get())
    all.push_back(std::move(line));
  ASSERT_EQ(all.size(), 2u * 2 * kThreads * kCount);

  std::set<std::string> trace, span;
  for (const auto& line : all) {
    ASSERT_GE(line.size(), 3u) << line;
    const std::string id = line.substr(2);
    if (line[0] == 't') {
      // A version 4 UUID: 36 characters, the version nibble 4, the variant bits 10.
      ASSERT_EQ(id.size(), 36u) << id;
      EXPECT_EQ(id[14], '4') << id;
      EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
      EXPECT_TRUE(trace.insert(id).second) << "trace id repeated: " << id;
    } else {
      EXPECT_TRUE(span.insert(id).second) << "span id repeated: " << id;
    }
  }
  EXPECT_EQ(trace.size(), 2u * kThreads * kCount);
  EXPECT_EQ(span.size(), 2u * kThreads * kCount);
}

}  // namespace
