// Whole-file reads, complete writes through a pipe, and splitting.
#include "vrk/base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vrk/testing/fifo.h"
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

// A GiveUp that says yes on its `calls`-th question, and keeps the
// moments it was asked about.
struct CountedGiveUp {
  int calls;
  std::shared_ptr<std::vector<std::chrono::steady_clock::time_point>> asked =
      std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
  bool operator()(std::chrono::steady_clock::time_point since) const {
    asked->push_back(since);
    return static_cast<int>(asked->size()) >= calls;
  }
};

// A FIFO no one opens: the open waits, asking about the same start every
// time, until it is given up; the open left behind then closes what it gets,
// so a reader that comes later sees the end at once.
TEST(OpenPatiently, AFifoWithoutAReaderWaitsUntilGivenUp) {
  const vrk::testing::ScratchFolder scratch;
  const std::string fifo = scratch / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const CountedGiveUp give_up{3};
  errno = 0;
  EXPECT_EQ(open_patiently(fifo, O_WRONLY | O_CLOEXEC, 0, give_up), -1);
  EXPECT_EQ(errno, ECANCELED);
  ASSERT_EQ(give_up.asked->size(), 3u);
  EXPECT_EQ(give_up.asked->front(), give_up.asked->back());

  const int reader = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  char byte = 0;
  EXPECT_EQ(::read(reader, &byte, 1), 0);
  ::close(reader);
}

// A FIFO that is read: opened as a plain open would be, in non-blocking
// mode, and written whole however much more than its pipe the text is; a
// regular file is opened as it always is.
TEST(OpenPatiently, AFifoThatIsReadIsWrittenWhole) {
  const vrk::testing::ScratchFolder scratch;
  vrk::testing::FifoReader reader(scratch / "fifo");
  const CountedGiveUp never{1000000};
  const int fd = open_patiently(reader.path(), O_WRONLY | O_CLOEXEC, 0, never);
  ASSERT_GE(fd, 0) << errno;
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  const std::string text(1 << 20, 'f');
  EXPECT_EQ(write_all(fd, text, never), 0);
  ::close(fd);
  EXPECT_TRUE(reader.finish() == text);

  const int file = open_patiently(scratch / "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600, never);
  ASSERT_GE(file, 0);
  EXPECT_EQ(::fcntl(file, F_GETFL) & O_NONBLOCK, 0);
  ::close(file);
}

// A pipe no one drains: the write is asked about its last progress until
// it is given up.
TEST(WriteAll, AFullPipeIsGivenUpWhenAsked) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  const CountedGiveUp give_up{2};
  EXPECT_EQ(write_all(fds[1], std::string(1 << 20, 'q'), give_up), ECANCELED);
  ASSERT_EQ(give_up.asked->size(), 2u);
  EXPECT_EQ(give_up.asked->front(), give_up.asked->back());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Split, GivesOnePieceMoreThanSeparators) {
  const std::pair<std::string_view, std::vector<std::string_view>> cases[] = {
      {"", {""}}, {"a", {"a"}}, {"a,b", {"a", "b"}}, {",a,,b,", {"", "a", "", "b", ""}}, {",", {"", ""}},
  };
  for (const auto& [text, pieces] : cases) EXPECT_EQ(split(text, ','), pieces) << text;
}

}  // namespace
}  // namespace vrk::base
