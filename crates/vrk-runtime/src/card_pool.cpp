// The card pool; see vrk/runtime/card_pool.h.
//
// A card's lock file is held through a descriptor of its own, opened for
// each hold: the runner launched on the card inherits it, so the lock is let
// go when the last of them is gone, and closing it is what tells the other
// processes (through their watchers) that the card is free. A probe that
// finds the card taken keeps its descriptor open for the next probe rather
// than closing it, so that probing wakes nobody. Everything mutable is in
// State, reached through the pool's lock; the blocking flocks (the host's
// queue, the one card's lock file) are waited for outside it.
#include "vrk/runtime/card_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include "vrk/base/os_error.h"

namespace vrk::e2e {
namespace {

// How often a test waiting for a card looks again where no watcher can tell
// it that one was freed (inotify is not available).
constexpr std::chrono::milliseconds kUnwatchedRetry{50};
// And where one can: the kernel reports the last close of a lock file a
// moment before it lets go of its lock, so a look right after the report may
// still find the card taken and miss it; this bounds that miss.
constexpr std::chrono::milliseconds kWatchedRetry{200};

// The host's queue files start with this; the watcher ignores them.
constexpr std::string_view kQueuePrefix = "vrk-queue-";

// The folder part of `path`, "." for a bare name.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What kind of file that is no regular file `mode` is: "a FIFO" and so on;
// nullopt for a regular file or a folder (which open then refuses).
std::optional<std::string_view> irregular(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return std::nullopt;
}

// A file, by its device and inode.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> id_of(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

std::optional<FileId> id_at(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

// Whether `path` names the file open at `fd`: a lock taken on a file that
// was removed or replaced since it was opened is no lock on the card.
bool names_file(const std::string& path, int fd) {
  const std::optional<FileId> at_path = id_at(path);
  return at_path && at_path == id_of(fd);
}

// Opens the lock file at `path`, created when missing (with `exclusive`, only
// when missing). Never blocks, on a FIFO either; refuses anything but a
// regular file, and with `no_follow` a symbolic link.
Result<base::UniqueFd, CardError> open_lock(const std::string& path, bool no_follow, bool exclusive = false) {
  // Read-only is enough for flock, and lets a file another user made serve.
  const int flags =
      O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (exclusive ? O_EXCL : 0) | (no_follow ? O_NOFOLLOW : 0);
  base::UniqueFd file(open(path.c_str(), flags, 0666));
  if (!file.valid()) return vrk::err(CardError{CardError::Kind::Open, path, errno});
  struct stat info {};
  if (fstat(file.get(), &info) != 0) return vrk::err(CardError{CardError::Kind::Open, path, errno});
  if (irregular(info.st_mode)) return vrk::err(CardError{CardError::Kind::NotRegular, path, 0});
  return file;
}

// Takes an exclusive flock on `file`, waiting as long as another holds it
// when `wait` is set: whether it was taken.
Result<bool, CardError> lock(const base::UniqueFd& file, const std::string& path, bool wait) {
  while (flock(file.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (!wait && errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return vrk::err(CardError{CardError::Kind::Lock, path, errno});
  }
  return true;
}

// FNV-1a: a name for a set of lock files that every process computes alike.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string counted(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

std::string host_cards_folder(const std::optional<std::string>& temp_dir) {
  std::string folder = temp_dir.value_or("");
  if (folder.empty()) folder = "/tmp";
  if (folder.back() != '/') folder += '/';
  return folder + "vrk-cards";
}

std::string describe(const CardError& error) {
  switch (error.kind) {
    case CardError::Kind::Open: return "open device lock " + error.path + ": " + base::os_error_text(error.code);
    case CardError::Kind::Lock: return "lock device lock " + error.path + ": " + base::os_error_text(error.code);
    case CardError::Kind::NotRegular: return "device lock " + error.path + " is not a regular file";
    case CardError::Kind::NoneLeft: return "no card left in service";
  }
  return "no card";
}

struct CardPool::Card {
  bool in_service = true;
  std::uint64_t holder = 0;            // the test holding it, 0 for none
  std::vector<std::uint64_t> pending;  // tests that failed on it, awaiting their verdicts
  std::set<std::size_t> passed_on;     // the cards tests that failed here passed on
  std::size_t passed_elsewhere = 0;    // how many such tests
  std::size_t start_failures = 0;
  base::UniqueFd probe;  // the lock file, open and unlocked, for the next probe
  // While this process holds the card's lock file: that file, and the one at
  // the path, held too, when the first was removed or replaced meanwhile.
  std::optional<FileId> held;
  base::UniqueFd remade;
};

struct CardPool::State {
  std::vector<Card> cards;
  std::uint64_t generation = 0;  // counts the changes tests wait for
  std::uint64_t next_test = 1;
  // Cards taken out of service whose owner is still to hear of it.
  std::vector<std::pair<std::string, std::string>> untold;
};

// The thread that watches the lock files' folders through inotify, and the
// eventfd that stops it.
struct CardPool::Watcher {
  base::UniqueFd inotify;
  base::UniqueFd stop;
  std::map<int, std::string> folders;  // by watch descriptor
  std::thread thread;
};

CardPool::CardPool() : specs_(1), state_(std::make_unique<base::Guarded<State>>()) { state_->lock()->cards.resize(1); }

CardPool::~CardPool() { stop_watching(); }

void CardPool::stop_watching() {
  if (!watcher_) return;
  if (watcher_->thread.joinable()) {
    const std::uint64_t one = 1;
    static_cast<void>(write(watcher_->stop.get(), &one, sizeof one));
    watcher_->thread.join();
  }
  watcher_.reset();
}

std::optional<std::string> CardPool::configure(
    std::vector<CardSpec> cards, std::optional<int> strikes, bool retries,
    std::function<void(const std::string& card, const std::string& why)> out_of_service) {
  // The watcher reads the cards' settings: none runs while they change.
  stop_watching();
  for (const CardSpec& card : cards) {
    if (!card.lock_file) continue;
    struct stat info {};
    if (stat(card.lock_file->c_str(), &info) != 0) continue;  // made when first locked, or failing the test then
    if (const std::optional<std::string_view> kind = irregular(info.st_mode)) {
      return "`" + *card.lock_file + "` is " + std::string(*kind);
    }
  }
  specs_ = std::move(cards);
  strikes_ = strikes;
  retries_ = retries;
  out_of_service_ = std::move(out_of_service);
  {
    auto state = state_->lock();
    state->cards.clear();
    state->cards.resize(specs_.size());
  }
  queue_file_.reset();
  std::vector<std::string> locks;
  for (const CardSpec& card : specs_) {
    if (card.lock_file) locks.push_back(*card.lock_file);
  }
  if (specs_.size() > 1 || (specs_.size() == 1 && specs_[0].id)) {
    if (locks.size() == specs_.size()) {
      std::vector<std::string> sorted = locks;
      std::sort(sorted.begin(), sorted.end());
      std::string all;
      for (const std::string& path : sorted) all += path + "\n";
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a(all)));
      queue_file_ = folder_of(sorted.front()) + "/" + std::string(kQueuePrefix) + hex + ".lock";
    }
  }
  if (!locks.empty()) start_watching();
  return std::nullopt;
}

void CardPool::start_watching() {
  auto watcher = std::make_unique<Watcher>();
  watcher->inotify.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  watcher->stop.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!watcher->inotify.valid() || !watcher->stop.valid()) return;  // waiters look again now and then instead
  std::set<std::string> folders;
  for (const CardSpec& card : specs_) {
    if (card.lock_file) folders.insert(folder_of(*card.lock_file));
  }
  for (const std::string& folder : folders) {
    const int watch = inotify_add_watch(
        watcher->inotify.get(), folder.c_str(),
        IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR);
    if (watch >= 0) watcher->folders.emplace(watch, folder);
  }
  if (watcher->folders.size() != folders.size()) return;  // a folder not there yet: waiters look again now and then
  // The thread takes no signal: the harness waits for its stop signals on a
  // thread of its own, and a runner's status is reaped through pidfds.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  Watcher* raw = watcher.get();
  try {
    watcher->thread = std::thread([this, raw] {
      std::array<char, 4096> buffer{};
      for (;;) {
        pollfd fds[2] = {{raw->inotify.get(), POLLIN, 0}, {raw->stop.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if ((fds[1].revents & POLLIN) != 0) return;
        std::map<std::string, std::vector<std::string>> names;  // by folder
        for (;;) {
          const ssize_t got = read(raw->inotify.get(), buffer.data(), buffer.size());
          if (got <= 0) break;
          for (ssize_t at = 0; at < got;) {
            inotify_event event{};
            std::copy_n(buffer.data() + at, sizeof event, reinterpret_cast<char*>(&event));
            const char* name = buffer.data() + at + sizeof event;
            at += static_cast<ssize_t>(sizeof event + event.len);
            const auto folder = raw->folders.find(event.wd);
            if (folder == raw->folders.end() || event.len == 0) continue;
            const std::string text(name);
            if (text.starts_with(kQueuePrefix)) continue;
            names[folder->second].push_back(text);
          }
        }
        for (const auto& [folder, changed_names] : names) watched(folder, changed_names);
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: waiters look again now and then instead.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  watcher_ = std::move(watcher);
}

void CardPool::watched(const std::string& folder, const std::vector<std::string>& names) {
  {
    auto state = state_->lock();
    for (std::size_t index = 0; index < specs_.size(); ++index) {
      const std::optional<std::string>& path = specs_[index].lock_file;
      if (!path || !state->cards[index].held || folder_of(*path) != folder) continue;
      if (std::find(names.begin(), names.end(), name_of(*path)) == names.end()) continue;
      // An event for a lock file this process holds: a close is its own or a
      // runner's; a file gone from its path, or another in its place, is
      // made again or taken at once.
      if (id_at(*path) != state->cards[index].held) remake(*state, index);
    }
  }
  changed();
}

void CardPool::remake(State& state, std::size_t index) {
  const std::string& path = *specs_[index].lock_file;
  Card& card = state.cards[index];
  // A process that opened the path before this one and holds the file there
  // keeps it; this process cannot have the card back at that path, and goes
  // on with the lock it has.
  Result<base::UniqueFd, CardError> made = open_lock(path, specs_[index].no_follow);
  if (!made) return;
  Result<bool, CardError> locked = lock(*made, path, false);
  if (!locked || !*locked || !names_file(path, made->get())) return;
  card.held = id_of(made->get());
  card.remade = std::move(*made);
}

void CardPool::changed() {
  ++state_->lock()->generation;
  changed_.notify_all();
}

void CardPool::wait_for_change(std::uint64_t seen) {
  auto state = state_->lock();
  const auto moved = [seen](const State& now) { return now.generation != seen; };
  state.wait_until(changed_, std::chrono::steady_clock::now() + (watcher_ ? kWatchedRetry : kUnwatchedRetry), moved);
}

Result<std::optional<base::UniqueFd>, CardError> CardPool::probe(State& state, std::size_t index) {
  Card& card = state.cards[index];
  const std::optional<std::string>& path = specs_[index].lock_file;
  if (!path) return std::optional<base::UniqueFd>(base::UniqueFd());
  // A file replaced since the probe's descriptor was opened is opened anew.
  for (int tries = 0; tries < 8; ++tries) {
    if (!card.probe.valid()) {
      Result<base::UniqueFd, CardError> opened = open_lock(*path, specs_[index].no_follow);
      if (!opened) return vrk::err(opened.error());
      card.probe = std::move(*opened);
    }
    Result<bool, CardError> locked = lock(card.probe, *path, false);
    if (!locked) return vrk::err(locked.error());
    if (!*locked) return std::optional<base::UniqueFd>();
    if (names_file(*path, card.probe.get())) return std::optional<base::UniqueFd>(std::move(card.probe));
    card.probe.reset();
  }
  return std::optional<base::UniqueFd>();
}

std::optional<Result<CardPool::Lease, CardError>> CardPool::take(State& state, TestCards& test) {
  if (test.id == 0) test.id = state.next_test++;
  std::vector<std::size_t> unused;
  std::vector<std::size_t> in_service;
  for (std::size_t index = 0; index < state.cards.size(); ++index) {
    if (!state.cards[index].in_service) continue;
    in_service.push_back(index);
    if (std::find(test.used.begin(), test.used.end(), index) == test.used.end()) unused.push_back(index);
  }
  if (in_service.empty()) return Result<Lease, CardError>(vrk::err(CardError{CardError::Kind::NoneLeft, {}, 0}));
  // A card it has not used, or any when it has used them all.
  const std::vector<std::size_t>& candidates = unused.empty() ? in_service : unused;
  const auto held = [&](std::size_t index) {
    Result<std::optional<base::UniqueFd>, CardError> probed = probe(state, index);
    if (!probed) return std::optional<Result<Lease, CardError>>(vrk::err(probed.error()));
    if (!*probed) return std::optional<Result<Lease, CardError>>();
    state.cards[index].holder = test.id;
    if (probed->has_value() && (*probed)->valid()) state.cards[index].held = id_of((*probed)->get());
    test.used.push_back(index);
    return std::optional<Result<Lease, CardError>>(Lease{index, std::move(**probed)});
  };
  const auto kept_for_others = [&](std::size_t index) {
    const std::vector<std::uint64_t>& pending = state.cards[index].pending;
    return std::any_of(pending.begin(), pending.end(), [&](std::uint64_t other) { return other != test.id; });
  };
  for (const std::size_t index : candidates) {
    if (state.cards[index].holder != 0 || kept_for_others(index)) continue;
    if (std::optional<Result<Lease, CardError>> taken = held(index)) return taken;
  }
  // Every card it may use is kept for the verdict of other tests, which wait
  // for a card as this one does, and none is in use here: one of them must
  // go first, or none ever would.
  const bool all_kept = std::all_of(candidates.begin(), candidates.end(), [&](std::size_t index) {
    return state.cards[index].holder == 0 && kept_for_others(index);
  });
  if (all_kept) {
    for (const std::size_t index : candidates) {
      if (std::optional<Result<Lease, CardError>> taken = held(index)) return taken;
    }
  }
  return std::nullopt;
}

Result<CardPool::Lease, CardError> CardPool::acquire(TestCards& test) {
  return specs_.size() == 1 && !specs_[0].id ? acquire_one(test) : acquire_listed(test);
}

Result<CardPool::Lease, CardError> CardPool::acquire_one(TestCards& test) {
  {
    auto state = state_->lock();
    if (test.id == 0) test.id = state->next_test++;
    // A test that may take the card gets it: any test but while the card is
    // kept for another test's verdict, when only that one may.
    const auto mine = [&](const State& now) {
      const Card& card = now.cards[0];
      if (!card.in_service) return true;
      return card.holder == 0 && std::all_of(card.pending.begin(), card.pending.end(),
                                             [&](std::uint64_t other) { return other == test.id; });
    };
    state.wait(changed_, mine);
    if (!state->cards[0].in_service) return vrk::err(CardError{CardError::Kind::NoneLeft, {}, 0});
    state->cards[0].holder = test.id;
    test.used.push_back(0);
  }
  Lease lease{0, base::UniqueFd()};
  const std::optional<std::string>& path = specs_[0].lock_file;
  if (!path) return lease;
  // Waiting as long as another process holds it, outside the pool's lock; the
  // kernel hands the file to the processes waiting for it in turn.
  for (;;) {
    Result<base::UniqueFd, CardError> opened = open_lock(*path, specs_[0].no_follow);
    Result<bool, CardError> locked =
        opened ? lock(*opened, *path, true) : Result<bool, CardError>(vrk::err(opened.error()));
    if (!locked) {
      release(std::move(lease), false, test);
      test.used.pop_back();
      return vrk::err(locked.error());
    }
    if (names_file(*path, opened->get())) {
      state_->lock()->cards[0].held = id_of(opened->get());
      lease.file = std::move(*opened);
      return lease;
    }
  }
}

Result<CardPool::Lease, CardError> CardPool::acquire_listed(TestCards& test) {
  // In line on the host's queue of these cards first, behind every test of
  // every process that asked before; a queue that cannot be made leaves the
  // waiters of the host to take the cards as they come free.
  base::UniqueFd queue;
  if (queue_file_) {
    Result<base::UniqueFd, CardError> opened = open_lock(*queue_file_, specs_.front().no_follow);
    if (opened) {
      Result<bool, CardError> locked = lock(*opened, *queue_file_, true);
      if (locked) queue = std::move(*opened);
    }
  }
  for (;;) {
    std::uint64_t seen = 0;
    {
      auto state = state_->lock();
      seen = state->generation;
      if (std::optional<Result<Lease, CardError>> taken = take(*state, test)) return std::move(*taken);
    }
    wait_for_change(seen);
  }
}

void CardPool::release(Lease lease, bool failed, TestCards& test) {
  {
    auto state = state_->lock();
    Card& card = state->cards[lease.index];
    card.holder = 0;
    card.held.reset();
    card.remade.reset();
    if (failed) {
      test.failed_on.push_back(lease.index);
      if (retries_) card.pending.push_back(test.id);
    }
  }
  lease.file.reset();
  changed();
}

void CardPool::settle(TestCards& test, harness::Verdict verdict) {
  {
    auto state = state_->lock();
    std::set<std::size_t> failed_on(test.failed_on.begin(), test.failed_on.end());
    for (const std::size_t index : failed_on) {
      Card& card = state->cards[index];
      std::erase(card.pending, test.id);
      if (verdict != harness::Verdict::PassedOnAnotherCard || test.used.empty()) continue;
      ++card.passed_elsewhere;
      card.passed_on.insert(test.used.back());
      if (strikes_ && card.in_service && card.passed_elsewhere >= static_cast<std::size_t>(*strikes_)) {
        std::string on;
        for (const std::size_t other : card.passed_on) on += (on.empty() ? "" : ", ") + id(other).value_or("");
        take_out(*state, index,
                 counted(card.passed_elsewhere, "test", "tests") + " failed on it and passed on " +
                     (card.passed_on.size() == 1 ? "card " : "cards ") + on);
      }
    }
  }
  report_out();
  changed();
}

void CardPool::start_failed(std::size_t index) {
  {
    auto state = state_->lock();
    Card& card = state->cards[index];
    ++card.start_failures;
    if (strikes_ && card.in_service && card.start_failures >= static_cast<std::size_t>(*strikes_)) {
      take_out(*state, index, counted(card.start_failures, "launch", "launches") + " could not start on it");
    }
  }
  report_out();
  changed();
}

void CardPool::take_out(State& state, std::size_t index, std::string why) {
  state.cards[index].in_service = false;
  state.cards[index].probe.reset();
  state.untold.emplace_back(id(index).value_or(""), std::move(why));
}

void CardPool::report_out() {
  std::vector<std::pair<std::string, std::string>> untold = std::exchange(state_->lock()->untold, {});
  if (!out_of_service_) return;
  for (const auto& [card, why] : untold) out_of_service_(card, why);
}

int CardPool::lock_fd(const Lease& lease) {
  auto state = state_->lock();
  const Card& card = state->cards[lease.index];
  return card.remade.valid() ? card.remade.get() : lease.file.get();
}

}  // namespace vrk::e2e
