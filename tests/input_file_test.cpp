// Opening and examining a file: the status is the opened file's own, and
// nothing waits on a FIFO.
#include "input_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

class InputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("input-file-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path dir_;
};

// A file replaced by rename between the open and the status query: the size
// and the bytes both belong to the file that was opened.
TEST_F(InputFileTest, AFileRenamedOverAfterTheOpenIsStillTheOneExamined) {
  const std::string path = write("day.L2D", std::string(100, 'a'));
  const std::string replacement = write("day.L2D.new", std::string(300, 'b'));
  tickio::InputFile file;
  ASSERT_EQ(file.open(path.c_str()), 0);
  ASSERT_EQ(std::rename(replacement.c_str(), path.c_str()), 0);

  tickio::FileStatus status;
  ASSERT_EQ(file.examine(status), 0);
  EXPECT_TRUE(status.regular);
  EXPECT_EQ(status.size, 100u);
  std::string bytes(300, '\0');
  bytes.resize(file.read(bytes.data(), bytes.size()));
  EXPECT_EQ(bytes, std::string(100, 'a'));
  EXPECT_EQ(file.error(), 0);
}

TEST_F(InputFileTest, AFifoOpensAtOnceAndIsNotARegularFile) {
  const std::string path = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  tickio::InputFile file;
  ASSERT_EQ(file.open(path.c_str()), 0);  // no writer: a blocking open would wait here
  tickio::FileStatus status;
  ASSERT_EQ(file.examine(status), 0);
  EXPECT_FALSE(status.regular);
}

TEST_F(InputFileTest, FailuresGiveTheirErrno) {
  tickio::InputFile file;
  EXPECT_EQ(file.open((dir_ / "missing").c_str()), ENOENT);
  EXPECT_FALSE(file.isOpen());
  ASSERT_EQ(file.open(dir_.c_str()), 0);  // a directory opens, and reading it fails
  char byte;
  EXPECT_EQ(file.read(&byte, 1), 0u);
  EXPECT_EQ(file.error(), EISDIR);
}

}  // namespace
