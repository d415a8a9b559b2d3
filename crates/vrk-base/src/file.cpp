// Reading, writing and splitting; see vrk/base/file.h.
#include "vrk/base/file.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "vrk/base/fd.h"

namespace vrk::base {

// Reads a file to its end, writes a whole buffer to a descriptor and splits text, returning errno
// values for failed system calls and repeating reads, writes and opens that a signal interrupted.
Result<std::string, int> read_file(const std::string& path) {
  int opened = -1;
  do {
    opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return vrk::err(errno);
  const UniqueFd fd(opened);
  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vrk::err(errno);
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take only part of the text; the loop then goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

namespace {

using Clock = std::chrono::steady_clock;

// How long a wait lasts between two questions to a GiveUp.
constexpr std::chrono::milliseconds kPatienceStep{50};

int open_retrying(const std::string& path, int flags, unsigned mode) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// An open on a thread of its own, which the waiter may give up before it
// ends. Guarded by `mutex`.
struct PendingOpen {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;
  int fd = -1;
  int error = 0;
};

int open_on_helper(const std::string& path, int flags, unsigned mode, const GiveUp& give_up) {
  auto pending = std::make_shared<PendingOpen>();
  // The helper takes no signal: a stop is the caller's to see.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::thread helper;
  try {
    helper = std::thread([pending, path, flags, mode] {
      const int fd = open_retrying(path, flags, mode);
      const int error = errno;
      const std::scoped_lock lock(pending->mutex);
      if (pending->abandoned) {
        if (fd >= 0) ::close(fd);
        return;
      }
      pending->fd = fd;
      pending->error = error;
      pending->finished = true;
      pending->done.notify_one();
    });
  } catch (const std::exception&) {
    // No thread to be had (std::system_error, std::bad_alloc).
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return open_retrying(path, flags, mode);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  helper.detach();
  const auto since = Clock::now();
  std::unique_lock lock(pending->mutex);
  while (!pending->done.wait_for(lock, kPatienceStep, [&] { return pending->finished; })) {
    lock.unlock();
    const bool stop = give_up(since);
    lock.lock();
    if (stop && !pending->finished) {
      pending->abandoned = true;
      errno = ECANCELED;
      return -1;
    }
  }
  if (pending->fd < 0) errno = pending->error;
  return pending->fd;
}

}  // namespace

int open_patiently(const std::string& path, int flags, unsigned mode, const GiveUp& give_up) {
  if (!give_up) return open_retrying(path, flags, mode);
  struct stat info {};
  const bool fifo = ::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
  const int fd = fifo ? open_on_helper(path, flags, mode, give_up) : open_retrying(path, flags, mode);
  if (fd < 0) return fd;
  // Our own open file description, so its mode is nobody else's.
  if (::fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISSOCK(info.st_mode))) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status | O_NONBLOCK) != 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
  }
  return fd;
}

int write_all(int fd, std::string_view text, const GiveUp& give_up) {
  auto since = Clock::now();
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      since = Clock::now();
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    pollfd room{fd, POLLOUT, 0};
    const int ready = ::poll(&room, 1, static_cast<int>(kPatienceStep.count()));
    if (ready < 0 && errno != EINTR) return errno;
    if (ready == 0 && give_up && give_up(since)) return ECANCELED;
  }
  return 0;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    // Empty pieces are kept: "a,,b" split at ',' gives "a", "" and "b", and an empty text gives
    // one empty piece.
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

}  // namespace vrk::base
