// The cards of a host as one run of the suite sees them: their ids and lock
// files, which test holds which, their health (strikes, out of service), and
// the order in which tests waiting for a card get one.
//
// Without card ids there is one card, taken in turns by the tests of this
// process and, with a lock file, through a blocking flock on it, which the
// kernel grants in the order processes asked. With card ids every card has a
// lock file (VRK_DEVICE_LOCK's pattern, or the host's folder of card locks),
// so the processes of a host never drive one card at once (those that share
// the folder of the lock files: the host's by default); a test waiting
// for one gets in line on the host's queue for those cards (a blocking flock
// on a queue file beside the lock files, granted in order), and once first
// takes the first card in order that it may use and no process holds. A
// thread of the pool watches the lock files' folders, so a card freed by any
// process wakes the first in line at once, and a lock file removed or
// replaced while this process holds it is made again (or taken) and held at
// once.
//
// A test that fails on a card and is run again (VRK_CARD_RETRIES) keeps the
// card from every other test of the run until its verdict is in: if it then
// passes on another card, that counts against the card; a card with K such
// strikes, or on which K launches could not start (VRK_CARD_STRIKES), is
// taken out of service for the rest of the run.
//
// Every member may be called from any thread, except configure(), which is
// for the owner before any test asks for a card. The pool's state is reached
// only through its lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vrk/base/fd.h"
#include "vrk/base/guarded.h"
#include "vrk/harness.h"
#include "vrk/result.h"

namespace vrk::e2e {

// The folder of the cards' lock files when VRK_CARDS names cards and
// VRK_DEVICE_LOCK names none: vrk-cards in the temporary folder `temp_dir`
// (TMPDIR), /tmp/vrk-cards when it is unset or empty, as the simulated card
// keeps its claims. So every process of the host with the usual environment
// shares it, every user too.
std::string host_cards_folder(const std::optional<std::string>& temp_dir);

// One card of the pool, as configured.
struct CardSpec {
  std::optional<std::string> id;         // none for the one card of a host without ids
  std::optional<std::string> lock_file;  // flocked while a test holds the card
  // The lock file is in a folder every user of the host may write to (the
  // host's folder of card locks): a symbolic link there is not followed.
  bool no_follow = false;
};

// Why a test got no card.
struct CardError {
  enum class Kind : std::uint8_t {
    Open,        // the lock file cannot be opened: `path`, `code`
    Lock,        // nor locked
    NotRegular,  // it is a FIFO, a device or a socket
    NoneLeft,    // every card is out of service
  };
  Kind kind = Kind::Open;
  std::string path;
  int code = 0;
};

// The message a test fails with: "open device lock <path>: Os { ... }",
// "lock device lock ...", "device lock <path> is not a regular file", "no
// card left in service".
std::string describe(const CardError& error);

// What one test has done with the pool, across its attempts; kept by the
// test's thread for the test's whole run.
struct TestCards {
  int attempt = 1;                     // the attempt now running, from 1
  std::vector<std::size_t> used;       // the card of every attempt that got one, in order
  std::vector<std::size_t> failed_on;  // the cards of the attempts that failed, in order
  std::uint64_t id = 0;                // the pool's number for the test, given on its first card
};

class CardPool {
 public:
  // One card without an id or a lock file, until configure().
  CardPool();
  // Stops the watching thread. No test may hold or wait for a card.
  ~CardPool();
  CardPool(const CardPool&) = delete;
  CardPool& operator=(const CardPool&) = delete;

  // The cards, in the order tests take them; `strikes` is K, or none for no
  // card ever taken out of service; `retries` whether a card a test failed on
  // waits for its verdict. `out_of_service` hears of every card taken out, and
  // why ("2 tests failed on it and passed on cards 0, 3"). A lock file that is
  // a FIFO, a device or a socket is refused: the message names it.
  std::optional<std::string> configure(
      std::vector<CardSpec> cards, std::optional<int> strikes, bool retries,
      std::function<void(const std::string& card, const std::string& why)> out_of_service = {});

  // A card held by one test, with its flocked lock file (if it has one); the
  // owner gives it back through release().
  struct Lease {
    std::size_t index = 0;
    base::UniqueFd file;
  };

  // The card for the next attempt of `test`: one it has not used, while the
  // pool has one in service; waits, without a time limit, while none may be
  // taken. Fails when a lock file cannot be opened or locked, or when no card
  // is left in service.
  Result<Lease, CardError> acquire(TestCards& test);

  // Gives the card of `lease` back. With retries on, a card whose attempt
  // `failed` is kept from the other tests until settle(test).
  void release(Lease lease, bool failed, TestCards& test);

  // The verdict of `test` once its attempts are over: a test that passed on
  // another card counts against each card it failed on; every card kept for
  // it goes back to the pool.
  void settle(TestCards& test, harness::Verdict verdict);

  // A launch on card `index` could not start its runner.
  void start_failed(std::size_t index);

  // The card's id; nullopt for the one card of a host without ids.
  const std::optional<std::string>& id(std::size_t index) const { return specs_[index].id; }
  std::size_t size() const { return specs_.size(); }
  // The lock file descriptor a runner on the card of `lease` is to hold: the
  // lease's own, or the one made again in its place when its file was
  // removed while held; -1 without a lock file.
  int lock_fd(const Lease& lease);

 private:
  struct Card;
  struct State;
  struct Watcher;

  // With the pool's state locked: a card `test` may take now, why it gets
  // none, or nullopt while it is to wait.
  std::optional<Result<Lease, CardError>> take(State& state, TestCards& test);
  // Locks card `index` without waiting: its descriptor, nullopt while
  // another process holds it.
  Result<std::optional<base::UniqueFd>, CardError> probe(State& state, std::size_t index);
  Result<Lease, CardError> acquire_one(TestCards& test);
  Result<Lease, CardError> acquire_listed(TestCards& test);
  // Waits until the cards may have changed since generation `seen`.
  void wait_for_change(std::uint64_t seen);
  // Counts a change of the cards and wakes every test waiting for one.
  void changed();
  // Takes card `index` out of service; report_out(), called with the pool
  // unlocked, tells out_of_service_.
  void take_out(State& state, std::size_t index, std::string why);
  void report_out();
  // The thread that watches the lock files' folders, started and stopped
  // with the configuration.
  void start_watching();
  void stop_watching();
  // The watching thread's work on the names of `folder` an event came for.
  void watched(const std::string& folder, const std::vector<std::string>& names);
  // The lock file of a card this process holds was removed or replaced:
  // locks the file at the path now, made when missing.
  void remake(State& state, std::size_t index);

  std::vector<CardSpec> specs_;
  std::optional<int> strikes_;
  bool retries_ = false;
  std::function<void(const std::string&, const std::string&)> out_of_service_;
  // The host's queue for these cards; empty when it cannot be made.
  std::optional<std::string> queue_file_;
  std::unique_ptr<base::Guarded<State>> state_;
  std::condition_variable changed_;
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace vrk::e2e
