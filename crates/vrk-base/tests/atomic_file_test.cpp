// The temporary-and-rename writer: nothing half-written is ever at the
// destination, and no temporary outlives a failure or an abandoned file; a
// link to a file keeps leading to it, and a FIFO is written as it is.
#include "vrk/base/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vrk/base/file.h"
#include "vrk/testing/fifo.h"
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

// The file mode a new file gets for `mode`, the umask taken off.
mode_t created_mode(mode_t mode) {
  const mode_t mask = umask(0);
  umask(mask);
  return mode & ~mask;
}

void write_whole(const std::string& path, std::string_view text) {
  auto file = AtomicFile::create(path);
  if (!file.ok()) throw std::runtime_error("create " + path);
  if (file->write(text) != 0 || file->commit() != 0) throw std::runtime_error("write " + path);
}

TEST(AtomicFile, ALinkToAFileIsKeptAndTheFileItLeadsToReplaced) {
  vrk::testing::ScratchFolder folder;
  ASSERT_TRUE(fs::create_directory(folder / "data"));
  const std::string target = folder / "data/real";
  write_whole(target, "old");
  const std::string link = folder / "link";
  fs::create_symlink("data/real", link);

  auto file = AtomicFile::create(link, 0640);
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(file->in_place());
  // The temporary sits beside the file it will replace, not beside the link.
  EXPECT_EQ(fs::path(file->temporary_path()).parent_path(), fs::path(target).parent_path());
  EXPECT_EQ(vrk::testing::folder_names(folder / "data").size(), 2u);
  ASSERT_EQ(file->write("new"), 0);
  // Abandoned, it leaves the file as it was.
  {
    auto abandoned = AtomicFile::create(link);
    ASSERT_TRUE(abandoned.ok());
    ASSERT_EQ(abandoned->write("never committed"), 0);
  }
  EXPECT_EQ(vrk::testing::file_text(target), "old");
  ASSERT_EQ(file->commit(), 0);

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "data/real");
  EXPECT_EQ(vrk::testing::file_text(target), "new");
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"data", "link"}));
  EXPECT_EQ(vrk::testing::folder_names(folder / "data"), std::vector<std::string>{"real"});
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, created_mode(0640));
}

TEST(AtomicFile, ChainsOfLinksAreFollowedToTheirEnd) {
  vrk::testing::ScratchFolder folder;
  // first -> second (absolute) -> third (relative) -> missing: the file
  // appears at the end of the chain, and every link stays.
  fs::create_symlink("missing", folder / "third");
  fs::create_symlink("third", folder / "second");
  fs::create_symlink(folder / "second", folder / "first");
  write_whole(folder / "first", "at the end");
  EXPECT_EQ(vrk::testing::file_text(folder / "missing"), "at the end");
  for (const char* link : {"first", "second", "third"}) EXPECT_TRUE(fs::is_symlink(folder / link)) << link;
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"first", "missing", "second", "third"}));

  // A loop of links is refused and changes nothing.
  fs::create_symlink("loop-b", folder / "loop-a");
  fs::create_symlink("loop-a", folder / "loop-b");
  const auto looped = AtomicFile::create(folder / "loop-a");
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error(), ELOOP);
  EXPECT_TRUE(fs::is_symlink(folder / "loop-a") && fs::is_symlink(folder / "loop-b"));
}

TEST(AtomicFile, ReplacedLinksAreReplacedNotFollowed) {
  vrk::testing::ScratchFolder folder;
  const std::string victim = folder / "victim";
  write_whole(victim, "precious");
  const std::string link = folder / "link";
  fs::create_symlink(victim, link);
  auto file = AtomicFile::create(link, 0640, AtomicFile::Links::Replaced);
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(file->write("replacement"), 0);
  ASSERT_EQ(file->commit(), 0);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(vrk::testing::file_text(link), "replacement");
  EXPECT_EQ(vrk::testing::file_text(victim), "precious");
  struct stat info {};
  ASSERT_EQ(stat(link.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, created_mode(0640));
}

// A FIFO at the destination, straight or behind a link, is written as it
// is: its reader gets the text, and the FIFO (and the link) stay.
TEST(AtomicFile, AFifoIsWrittenInPlace) {
  const struct {
    const char* destination;
    AtomicFile::Links links;
  } cases[] = {
      {"fifo", AtomicFile::Links::Followed},
      {"fifo", AtomicFile::Links::Replaced},
      {"link-to-fifo", AtomicFile::Links::Followed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    vrk::testing::ScratchFolder folder;
    vrk::testing::FifoReader reader(folder / "fifo");
    fs::create_symlink("fifo", folder / "link-to-fifo");
    auto file = AtomicFile::create(folder / c.destination, 0666, c.links);
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_TRUE(file->in_place());
    EXPECT_EQ(file->temporary_path(), folder / c.destination);
    const std::string text(200'000, 'f');  // more than a pipe holds
    EXPECT_EQ(file->write(text), 0);
    EXPECT_EQ(file->commit(), 0);
    const std::string received = reader.finish();
    EXPECT_TRUE(received == text) << received.size() << " of " << text.size() << " bytes received";
    EXPECT_EQ(file->commit(), EBADF);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(reader.path())));
    EXPECT_TRUE(fs::is_symlink(folder / "link-to-fifo"));
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"fifo", "link-to-fifo"}));
  }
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
