/*
 * Checks a size-limited log file against a real directory: when a write is appended, when it first
 * pushes the live file into numbered backups, and when it is refused. Backup .1 is the newest and
 * higher numbers are older, up to the configured count. Nothing on disk is touched until the first
 * write, which also takes the size of an existing file into account.
 */
#include "src/logger/logfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using glimpsor::logger::LogFile;
using glimpsor::logger::NewLogFile;

namespace {

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and test name keep test processes that run side by side out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           ("glimpsor-logfile-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process IDs are reused, so leftovers of a crashed run could otherwise pass for this test's
    // files.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name = "app.log") const { return (dir_ / name).string(); }
  // A missing file reads as "", just like an empty one, so tests that care about the difference
  // ask fs::exists.
  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next one runs. Existing content is replaced.
  static void Put(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

  fs::path dir_;
};

std::string MessageOf(const glimpsor::errors::Err& err) {
  auto* e = glimpsor::errors::AsError(err);
  return e ? e->msg : "<not an Error>";
}

}  // namespace

TEST_F(LogFileTest, SizeLimitIsInclusive) {
  LogFile f(Path(), 10, 2);
  EXPECT_TRUE(f.Write("0123456789"));  // exactly the limit into an empty file
  // Eleven bytes could not fit even in an empty file, so the write is refused before any rotation
  // and no backup appears.
  auto err2 = f.Write(std::string(11, 'x')).Failure();
  EXPECT_EQ(MessageOf(err2), "unable to write, value exceeds maximum log file size");
  EXPECT_EQ(glimpsor::errors::AsError(err2)->code.name, "Log");
  EXPECT_FALSE(fs::exists(Path() + ".1"));
}

TEST_F(LogFileTest, RotatesOnlyWhenTheLimitWouldBeExceeded) {
  LogFile f(Path(), 10, 3);
  EXPECT_TRUE(f.Write("aaaaa"));
  EXPECT_TRUE(f.Write("bbbbb"));  // exactly 10: no rotation
  EXPECT_FALSE(fs::exists(Path() + ".1"));
  EXPECT_TRUE(f.Write("c"));  // 11: rotate first
  EXPECT_EQ(Read(Path() + ".1"), "aaaaabbbbb");
  EXPECT_EQ(Read(Path()), "c");
}

TEST_F(LogFileTest, ExistingFileCountsAtFirstWrite) {
  Put(Path(), "12345");
  {
    LogFile f(Path(), 10, 2);
    EXPECT_TRUE(f.Write("abcd"));  // 5 + 4 < 10: appended
    EXPECT_EQ(Read(Path()), "12345abcd");
    EXPECT_TRUE(f.Write("xy"));  // 9 + 2 > 10: rotated
    EXPECT_EQ(Read(Path() + ".1"), "12345abcd");
    EXPECT_EQ(Read(Path()), "xy");
  }
  // This replaces the live "xy", which is why it turns up in no backup below. The earlier .1 moves
  // to .2 when g rotates.
  Put(Path(), "123456");
  LogFile g(Path(), 10, 2);
  EXPECT_TRUE(g.Write("abcd"));  // 6 + 4 reaches the limit at the first write: rotated at once
  EXPECT_EQ(Read(Path() + ".1"), "123456");
  EXPECT_EQ(Read(Path() + ".2"), "12345abcd");
  EXPECT_EQ(Read(Path()), "abcd");
}

TEST_F(LogFileTest, CycleSkipsMissingBackupsAndDropsTheOldest) {
  Put(Path(), "live");
  Put(Path() + ".1", "one");
  Put(Path() + ".3", "three");
  // With a count of 5 each backup moves up one number: .3 to .4, .1 to .2, and the live file to
  // .1. The gap at .2 moves up as well, leaving .3 absent.
  LogFile f(Path(), 5, 5);
  EXPECT_TRUE(f.Write("new"));  // 4 + 3 >= 5: rotate
  EXPECT_EQ(Read(Path() + ".1"), "live");
  EXPECT_EQ(Read(Path() + ".2"), "one");
  EXPECT_FALSE(fs::exists(Path() + ".3"));
  EXPECT_EQ(Read(Path() + ".4"), "three");
  EXPECT_EQ(Read(Path()), "new");

  Put(Path("c1.log"), "live");
  Put(Path("c1.log") + ".1", "old");
  // With a count of 1 the live file takes the place of .1, so "old" is lost and no .2 is made.
  LogFile one(Path("c1.log"), 5, 1);
  EXPECT_TRUE(one.Write("next"));
  EXPECT_EQ(Read(Path("c1.log") + ".1"), "live");
  EXPECT_FALSE(fs::exists(Path("c1.log") + ".2"));
}

TEST_F(LogFileTest, CreatesMissingDirectoriesAndReopensAfterClose) {
  std::string nested = (dir_ / "a" / "b" / "app.log").string();
  LogFile f(nested, 100, 1);
  EXPECT_FALSE(fs::exists(dir_ / "a"));  // nothing happens before the first write
  EXPECT_TRUE(f.Write("one\n"));
  struct stat st;
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        // The mask can only be read by setting it, so it is put back at once. With a mask of 022
        // the expected mode stays 0644.
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
  EXPECT_TRUE(f.Close());
  EXPECT_TRUE(f.Close());
  // A write after Close opens the file again and appends, so the first line survives.
  EXPECT_TRUE(f.Write("two\n"));
  EXPECT_EQ(Read(nested), "one\ntwo\n");
}

TEST_F(LogFileTest, UnwritableLocationFailsToOpen) {
  Put(Path("file"), "x");
  LogFile f(Path("file") + "/sub/app.log", 100, 1);  // a file where a directory should be
  EXPECT_EQ(MessageOf(f.Write("x").Failure()), "unable to open log file");
}

TEST(NewLogFile, ClampsSizeAndCount) {
  struct Case {
    std::int64_t mb, count, want_size, want_count;
  };
  // Sizes are given in MiB and held in bytes, so 2 becomes 2097152. Zero or negative values fall
  // back to 100 MiB and one backup.
  for (auto c :
       {Case{0, 0, 100 * 1048576, 1}, Case{-3, -1, 100 * 1048576, 1}, Case{2, 7, 2 * 1048576, 7}}) {
    auto f = NewLogFile("x", c.mb, c.count);
    EXPECT_EQ(f->Size(), c.want_size);
    EXPECT_EQ(f->Count(), c.want_count);
  }
}
