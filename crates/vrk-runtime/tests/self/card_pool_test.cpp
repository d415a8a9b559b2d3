// The card pool in process, with lock files in a scratch folder: a test run
// again takes a card it has not used, the card it failed on waits for its
// verdict, strikes take cards out of service, tests that each failed on the
// other's card do not wait for each other for ever, and a lock file removed
// or replaced never leaves a card to two holders. An open file description
// of the test's own stands for another process: flock conflicts between
// descriptions, not between processes.
#include "vrk/runtime/card_pool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vrk/base/fd.h"
#include "vrk/testing/scratch_folder.h"

namespace vrk::e2e {
namespace {

using namespace std::chrono_literals;
using harness::Verdict;

// A pool of the cards `ids`, their lock files in `dir`, with `strikes`.
struct Pool {
  explicit Pool(const vrk::testing::ScratchFolder& dir, const std::vector<std::string>& ids,
                std::optional<int> strikes = 2) {
    std::vector<CardSpec> cards;
    cards.reserve(ids.size());
    for (const std::string& id : ids) cards.push_back({id, dir / ("card-" + id + ".lock")});
    const std::optional<std::string> refused =
        pool.configure(std::move(cards), strikes, true,
                       [this](const std::string& card, const std::string& why) { out.emplace_back(card, why); });
    if (refused) throw std::runtime_error(*refused);
  }
  // The card `test` gets, as its id.
  std::string take(TestCards& test, CardPool::Lease& lease) {
    Result<CardPool::Lease, CardError> got = pool.acquire(test);
    if (!got) throw std::runtime_error(describe(got.error()));
    lease = std::move(*got);
    return pool.id(lease.index).value_or("");
  }
  CardPool pool;
  std::vector<std::pair<std::string, std::string>> out;  // cards taken out of service, and why
};

// Holds the lock file at `path` as another process would.
base::UniqueFd hold(const std::string& path) {
  base::UniqueFd file(open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!file.valid() || flock(file.get(), LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot hold " + path);
  return file;
}

void write_empty(const std::string& path) {
  const base::UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!file.valid()) throw std::runtime_error("cannot make " + path);
}

bool free_elsewhere(const std::string& path) {
  const base::UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return file.valid() && flock(file.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST(CardPoolRetries, ARetryTakesAnUnusedCardAndTheFailedOneWaitsForTheVerdict) {
  vrk::testing::ScratchFolder dir;
  Pool pool(dir, {"0", "1", "2"});
  TestCards failing;
  CardPool::Lease first;
  ASSERT_EQ(pool.take(failing, first), "0");
  pool.pool.release(std::move(first), true, failing);
  // Card 0 is kept for the failing test's verdict, from every other test.
  TestCards other;
  CardPool::Lease other_lease;
  EXPECT_EQ(pool.take(other, other_lease), "1");
  failing.attempt = 2;
  CardPool::Lease retry;
  EXPECT_EQ(pool.take(failing, retry), "2") << "a card the test has not used";
  auto third = std::async(std::launch::async, [&] {
    TestCards test;
    CardPool::Lease lease;
    return pool.take(test, lease);
  });
  EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout) << "card 0 waits for the verdict";
  pool.pool.release(std::move(retry), false, failing);
  pool.pool.settle(failing, Verdict::PassedOnAnotherCard);
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  EXPECT_NE(third.get(), "1");
  EXPECT_TRUE(pool.out.empty()) << "one strike of two";
  pool.pool.release(std::move(other_lease), false, other);
}

TEST(CardPoolRetries, ARetryOnAPoolOfOneCardTakesItAgain) {
  vrk::testing::ScratchFolder dir;
  Pool pool(dir, {"a"});
  TestCards test;
  CardPool::Lease lease;
  ASSERT_EQ(pool.take(test, lease), "a");
  pool.pool.release(std::move(lease), true, test);
  test.attempt = 2;
  EXPECT_EQ(pool.take(test, lease), "a");
  pool.pool.release(std::move(lease), false, test);
  pool.pool.settle(test, Verdict::Flaky);
  EXPECT_TRUE(pool.out.empty());
}

// Tests that passed elsewhere after failing on a card, or launches that
// could not start on it, take it out of service at the strikes given; with
// no card left, a test gets none at once.
TEST(CardPoolStrikes, TakeCardsOutOfServiceUntilNoneIsLeft) {
  vrk::testing::ScratchFolder dir;
  Pool pool(dir, {"0", "1"});
  for (int i = 0; i < 2; ++i) {
    TestCards test;
    CardPool::Lease lease;
    ASSERT_EQ(pool.take(test, lease), "0");
    pool.pool.release(std::move(lease), true, test);
    test.attempt = 2;
    ASSERT_EQ(pool.take(test, lease), "1");
    pool.pool.release(std::move(lease), false, test);
    pool.pool.settle(test, Verdict::PassedOnAnotherCard);
  }
  ASSERT_EQ(pool.out.size(), 1u);
  EXPECT_EQ(pool.out[0], std::make_pair(std::string("0"), std::string("2 tests failed on it and passed on card 1")));
  // A test that fails on every card tried counts against none.
  TestCards broken;
  CardPool::Lease lease;
  ASSERT_EQ(pool.take(broken, lease), "1");
  pool.pool.release(std::move(lease), true, broken);
  pool.pool.settle(broken, Verdict::FailedOnEveryCard);
  EXPECT_EQ(pool.out.size(), 1u);

  for (int i = 0; i < 2; ++i) {
    TestCards test;
    ASSERT_EQ(pool.take(test, lease), "1");
    pool.pool.start_failed(lease.index);
    pool.pool.release(std::move(lease), true, test);
    pool.pool.settle(test, Verdict::None);
  }
  ASSERT_EQ(pool.out.size(), 2u);
  EXPECT_EQ(pool.out[1], std::make_pair(std::string("1"), std::string("2 launches could not start on it")));
  TestCards late;
  const Result<CardPool::Lease, CardError> none = pool.pool.acquire(late);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(describe(none.error()), "no card left in service");
}

TEST(CardPoolStrikes, NeverWithoutStrikes) {
  vrk::testing::ScratchFolder dir;
  Pool pool(dir, {"0"}, std::nullopt);
  for (int i = 0; i < 5; ++i) {
    TestCards test;
    CardPool::Lease lease;
    ASSERT_EQ(pool.take(test, lease), "0");
    pool.pool.start_failed(lease.index);
    pool.pool.release(std::move(lease), false, test);
  }
  EXPECT_TRUE(pool.out.empty());
}

// Two tests, each kept waiting for a card the other failed on, while no
// card is in use: one goes first rather than both waiting for ever.
TEST(CardPoolRetries, TestsWaitingOnEachOthersFailedCardsDoNotWaitForEver) {
  vrk::testing::ScratchFolder dir;
  Pool pool(dir, {"0", "1"});
  TestCards first;
  TestCards second;
  CardPool::Lease a;
  CardPool::Lease b;
  ASSERT_EQ(pool.take(first, a), "0");
  ASSERT_EQ(pool.take(second, b), "1");
  pool.pool.release(std::move(a), true, first);
  pool.pool.release(std::move(b), true, second);
  first.attempt = 2;
  second.attempt = 2;
  auto retry = [&](TestCards& test) {
    return std::async(std::launch::async, [&] {
      CardPool::Lease lease;
      std::string card = pool.take(test, lease);
      pool.pool.release(std::move(lease), true, test);
      pool.pool.settle(test, Verdict::FailedOnEveryCard);
      return card;
    });
  };
  auto one = retry(first);
  auto other = retry(second);
  ASSERT_EQ(one.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(one.get(), "1");
  EXPECT_EQ(other.get(), "0");
}

// A lock file removed or replaced while this process holds its card is made
// again (or taken) and held at once, so that a process opening the path finds
// the card taken.
TEST(CardPoolLockFiles, OneRemovedOrReplacedWhileHeldIsHeldAgain) {
  vrk::testing::ScratchFolder dir;
  Pool pool(dir, {"0"});
  const std::string path = dir / "card-0.lock";
  TestCards test;
  CardPool::Lease lease;
  ASSERT_EQ(pool.take(test, lease), "0");
  const int original = lease.file.get();
  ASSERT_EQ(unlink(path.c_str()), 0);
  bool made_again = false;
  for (int i = 0; i < 500 && !made_again; ++i) {
    std::this_thread::sleep_for(5ms);
    made_again = access(path.c_str(), F_OK) == 0;
  }
  ASSERT_TRUE(made_again);
  EXPECT_FALSE(free_elsewhere(path)) << "the new file is held too";
  EXPECT_NE(pool.pool.lock_fd(lease), original) << "a runner launched now holds the new file";
  // Another file renamed into its place is taken too.
  const std::string other = dir / "other";
  write_empty(other);
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  bool taken = false;
  for (int i = 0; i < 500 && !taken; ++i) {
    std::this_thread::sleep_for(5ms);
    taken = !free_elsewhere(path);
  }
  EXPECT_TRUE(taken) << "the file renamed into the lock file's place is held";
  pool.pool.release(std::move(lease), false, test);
  EXPECT_TRUE(free_elsewhere(path));
}

// The one card of a host without ids, waiting for its lock file: a file
// replaced while it waits is not the card's lock once granted, and it waits
// on for the file at the path.
TEST(CardPoolLockFiles, TheOneCardWaitsForTheFileAtItsPath) {
  vrk::testing::ScratchFolder dir;
  const std::string path = dir / "card.lock";
  CardPool pool;
  ASSERT_EQ(pool.configure({CardSpec{std::nullopt, path}}, std::nullopt, false), std::nullopt);
  base::UniqueFd old_file = hold(path);
  auto waiter = std::async(std::launch::async, [&] {
    TestCards test;
    Result<CardPool::Lease, CardError> lease = pool.acquire(test);
    if (!lease) return std::string(describe(lease.error()));
    pool.release(std::move(*lease), false, test);
    return std::string("got it");
  });
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  // Replaced at its path while the waiter waits on the old file.
  ASSERT_EQ(unlink(path.c_str()), 0);
  base::UniqueFd new_file = hold(path);
  old_file.reset();
  EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout) << "the old file is no lock on the card";
  new_file.reset();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), "got it");
}

TEST(CardPoolLockFiles, OneThatIsNoRegularFileIsRefused) {
  vrk::testing::ScratchFolder dir;
  const std::string fifo = dir / "card-0.lock";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  CardPool pool;
  EXPECT_EQ(pool.configure({CardSpec{"0", fifo}}, std::nullopt, false), "`" + fifo + "` is a FIFO");
}

// In the host's folder, which every user may write to, a symbolic link in the
// place of a lock file is not followed: it would let another user choose the
// file this process creates.
TEST(CardPoolLockFiles, ASymbolicLinkInTheHostsFolderIsNotFollowed) {
  vrk::testing::ScratchFolder dir;
  const std::string link = dir / "card-0.lock";
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), link.c_str()), 0);
  CardPool pool;
  ASSERT_EQ(pool.configure({CardSpec{"0", link, true}}, std::nullopt, false), std::nullopt);
  TestCards test;
  const Result<CardPool::Lease, CardError> lease = pool.acquire(test);
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(describe(lease.error()),
            "open device lock " + link +
                ": Os { code: 40, kind: FilesystemLoop, message: \"Too many levels of symbolic "
                "links\" }");
  EXPECT_NE(access((dir / "elsewhere").c_str(), F_OK), 0) << "nothing was created where the link leads";
}

}  // namespace
}  // namespace vrk::e2e
