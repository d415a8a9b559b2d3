// The FIFO reader of the tests; see vrk/testing/fifo.h.
#include "vrk/testing/fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "vrk/base/os_error.h"

namespace vrk::testing {

// Makes the FIFO and hands its reading to a thread, which gathers the bytes in received_ until the
// FIFO ends. finish() closes the held end and joins that thread before it copies received_, so the
// string needs no lock.
FifoReader::FifoReader(std::string path) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo " + path_ + ": " + base::os_error_text(errno));
  }
  // Open for reading and writing, a FIFO end opens without waiting.
  held_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (held_ < 0) throw std::runtime_error("open " + path_ + ": " + base::os_error_text(errno));
  try {
    reader_ = std::thread([this] { read_to_end(); });
  } catch (...) {
    ::close(held_);
    // The destructor does not run for a constructor that throws, so the descriptor is closed here.
    throw;
  }
}

void FifoReader::read_to_end() {
  {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
}

FifoReader::~FifoReader() { finish(); }

std::string FifoReader::finish() {
  if (held_ >= 0) {
    ::close(held_);
    // Keeps a second call, such as the destructor's, from closing a number that may by then name
    // another file.
    held_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  return received_;
}

}  // namespace vrk::testing
