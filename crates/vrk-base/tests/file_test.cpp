// Whole-file reads, complete writes through a pipe, and splitting.
#include "vrk/base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "vrk/testing/scratch_folder.h"

namespace vrk::base {
namespace {

TEST(ReadFile, ReadsWholeFilesAndReportsErrno) {
  const vrk::testing::ScratchFolder scratch;
  const std::string path = scratch / "read";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string content = std::string(100000, 'x') + std::string("\0tail", 5);
  ASSERT_EQ(write_all(fd, content), 0);
  ::close(fd);
  const auto read = read_file(path);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, content);

  // Files that report no size are read to their end all the same.
  const auto status = read_file("/proc/self/status");
  ASSERT_TRUE(status.ok());
  EXPECT_NE(status->find("Pid:"), std::string::npos);

  const auto missing = read_file("/nonexistent-vrk-folder/file");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), ENOENT);
  const auto folder = read_file("/");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), EISDIR);
}

TEST(WriteAll, WritesEverythingThroughAFullPipeAndReportsErrno) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Far more than a pipe holds, so the writes come back short and blocked
  // until the reader drains them.
  const std::string text(1 << 20, 'q');
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
  });
  EXPECT_EQ(write_all(fds[1], text), 0);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received.size(), text.size());
  EXPECT_EQ(write_all(fds[1], "x"), EBADF);
  EXPECT_EQ(write_all(-1, ""), 0);  // nothing to write, nothing written
}

TEST(Split, GivesOnePieceMoreThanSeparators) {
  const std::pair<std::string_view, std::vector<std::string_view>> cases[] = {
      {"", {""}}, {"a", {"a"}}, {"a,b", {"a", "b"}}, {",a,,b,", {"", "a", "", "b", ""}}, {",", {"", ""}},
  };
  for (const auto& [text, pieces] : cases) EXPECT_EQ(split(text, ','), pieces) << text;
}

}  // namespace
}  // namespace vrk::base
