// The temporary-and-rename writer; see vrk/base/atomic_file.h.
#include "vrk/base/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include "vrk/base/file.h"

namespace vrk::base {

Result<AtomicFile, int> AtomicFile::create(const std::string& path, unsigned mode) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A hidden name that no other writer picks: the process id and a clock
  // reading, changed on every collision.
  for (unsigned attempt = 0;; ++attempt) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::string temporary = folder + "/." + name + "." + std::to_string(getpid()) + "." +
                            std::to_string(static_cast<std::uint64_t>(now) ^ attempt) + ".tmp";
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd >= 0) return AtomicFile(path, std::move(temporary), UniqueFd(fd));
    if (errno == EINTR) continue;
    if (errno != EEXIST || attempt >= 100) return vrk::err(errno);
  }
}

AtomicFile::AtomicFile(std::string path, std::string temporary, UniqueFd fd)
    : path_(std::move(path)), temporary_(std::move(temporary)), fd_(std::move(fd)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::move(other.fd_)),
      failure_(other.failure_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    temporary_ = std::exchange(other.temporary_, {});
    fd_ = std::move(other.fd_);
    failure_ = other.failure_;
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  fd_.reset();
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

int AtomicFile::write(std::string_view text) {
  if (!fd_.valid()) return EBADF;
  const int error = write_all(fd_.get(), text);
  // A file with a hole where a write failed must never be committed.
  if (error != 0 && failure_ == 0) failure_ = error;
  return error;
}

int AtomicFile::close() {
  if (!fd_.valid()) return temporary_.empty() ? EBADF : failure_;
  const int error = fd_.close();
  if (error != 0 && failure_ == 0) failure_ = error;
  return error;
}

int AtomicFile::commit() {
  if (temporary_.empty()) return EBADF;
  close();
  int error = failure_;
  if (error == 0 && ::rename(temporary_.c_str(), path_.c_str()) != 0) error = errno;
  if (error != 0) {
    discard();
    return error;
  }
  temporary_.clear();
  return 0;
}

}  // namespace vrk::base
