// The temporary-and-rename writer: nothing half-written is ever at the
// destination, and no temporary outlives a failure or an abandoned file.
#include "vrk/base/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "vrk/base/file.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace vrk::base {
namespace {

namespace fs = std::filesystem;

TEST(AtomicFile, DestinationChangesOnlyAtCommit) {
  vrk::testing::ScratchFolder folder;
  const std::string path = folder / "profile";
  {
    auto old = AtomicFile::create(path);
    ASSERT_TRUE(old.ok());
    ASSERT_EQ(old->write("old"), 0);
    ASSERT_EQ(old->commit(), 0);
  }
  auto file = AtomicFile::create(path);
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(file->write("new, first half;"), 0);
  // Until commit the destination keeps its old content and the temporary is
  // a hidden file beside it.
  EXPECT_EQ(vrk::testing::file_text(path), "old");
  EXPECT_EQ(folder.names().size(), 2u);
  EXPECT_EQ(fs::path(file->temporary_path()).parent_path(), fs::path(path).parent_path());
  EXPECT_TRUE(fs::path(file->temporary_path()).filename().string().starts_with(".profile."));
  ASSERT_EQ(file->write(" second half"), 0);
  ASSERT_EQ(file->commit(), 0);
  EXPECT_EQ(vrk::testing::file_text(path), "new, first half; second half");
  EXPECT_EQ(folder.names(), std::vector<std::string>{"profile"});
  // Committed once; a second commit or write is refused.
  EXPECT_EQ(file->commit(), EBADF);
  EXPECT_EQ(file->write("late"), EBADF);
}

TEST(AtomicFile, AbandonedOrMovedFromFilesLeaveNoTemporary) {
  vrk::testing::ScratchFolder folder;
  const std::string path = folder / "out";
  {
    auto file = AtomicFile::create(path);
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(file->write("never committed"), 0);
    AtomicFile moved = std::move(file).value();
    EXPECT_EQ(folder.names().size(), 1u);
  }
  EXPECT_TRUE(folder.names().empty());

  auto first = AtomicFile::create(path);
  auto second = AtomicFile::create(path);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->temporary_path(), second->temporary_path());
  EXPECT_EQ(folder.names().size(), 2u);
  *first = std::move(*second);  // the overwritten one's temporary goes
  EXPECT_EQ(folder.names().size(), 1u);
  ASSERT_EQ(first->commit(), 0);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"out"});
}

TEST(AtomicFile, FailedRenameOrCreateKeepsTheDestinationAndRemovesTheTemporary) {
  vrk::testing::ScratchFolder folder;
  // A folder in the way: the rename fails and the folder stays.
  const std::string path = folder / "taken";
  ASSERT_TRUE(fs::create_directory(path));
  ASSERT_TRUE(fs::create_directory(path + "/inside"));
  auto file = AtomicFile::create(path);
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(file->write("data"), 0);
  EXPECT_EQ(file->commit(), EISDIR);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"taken"});
  EXPECT_TRUE(fs::is_directory(path + "/inside"));

  const auto nowhere = AtomicFile::create("/nonexistent-vrk-folder/file");
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error(), ENOENT);
}

TEST(AtomicFile, ASymlinkAtTheDestinationIsReplacedNotFollowed) {
  vrk::testing::ScratchFolder folder;
  const std::string victim = folder / "victim";
  {
    auto file = AtomicFile::create(victim);
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(file->write("precious"), 0);
    ASSERT_EQ(file->commit(), 0);
  }
  const std::string link = folder / "link";
  fs::create_symlink(victim, link);
  auto file = AtomicFile::create(link, 0640);
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(file->write("replacement"), 0);
  ASSERT_EQ(file->commit(), 0);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(vrk::testing::file_text(link), "replacement");
  EXPECT_EQ(vrk::testing::file_text(victim), "precious");
  struct stat info {};
  ASSERT_EQ(stat(link.c_str(), &info), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0640 & ~mask);
}

TEST(AtomicFile, AFailedWriteIsNeverCommitted) {
  vrk::testing::ScratchFolder folder;
  const std::string path = folder / "partial";
  auto file = AtomicFile::create(path);
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(file->close(), 0);
  EXPECT_EQ(file->write("after close"), EBADF);
  EXPECT_EQ(file->commit(), 0);  // the closed, empty file is still whole
  EXPECT_EQ(vrk::testing::file_text(path), "");

  // A file size limit makes the write stop short with EFBIG: the file holds
  // only its first bytes, so commit must refuse and leave nothing behind.
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*const old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  auto limited = AtomicFile::create(folder / "limited");
  ASSERT_TRUE(limited.ok());
  struct rlimit small = saved;
  small.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int written = limited->write("longer than four bytes");
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(written, EFBIG);
  EXPECT_EQ(limited->commit(), EFBIG);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"partial"});
}

}  // namespace
}  // namespace vrk::base
