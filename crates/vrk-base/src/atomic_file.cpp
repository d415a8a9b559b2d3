// The temporary-and-rename writer; see vrk/base/atomic_file.h.
#include "vrk/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include "vrk/base/file.h"

namespace vrk::base {
namespace {

// As the kernel allows when it resolves a path.
constexpr int kMostLinks = 40;

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The name a chain of symbolic links starting at `path` ends at: `path`
// itself when it is no link, and a name that does not exist when the last
// link dangles. A relative link is read from the folder of the link.
Result<std::string, int> end_of_links(std::string path) {
  for (int links = 0;; ++links) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return path;
      return vrk::err(errno);
    }
    if (!S_ISLNK(info.st_mode)) return path;
    if (links == kMostLinks) return vrk::err(ELOOP);
    // The size lstat gives can be short of the text (a link changed
    // meanwhile, or one under /proc that reports 0): read until it fits.
    std::string text(static_cast<std::size_t>(info.st_size) + 64, '\0');
    for (;;) {
      const ssize_t got = ::readlink(path.c_str(), text.data(), text.size());
      if (got < 0) return vrk::err(errno);
      if (static_cast<std::size_t>(got) < text.size()) {
        text.resize(static_cast<std::size_t>(got));
        break;
      }
      text.resize(text.size() * 2);
    }
    path = !text.empty() && text[0] == '/' ? std::move(text) : folder_of(path) + "/" + text;
  }
}

// Whether a destination of this kind is written in place: it exists and is
// neither a file that a rename could replace nor a folder (which the
// rename refuses to replace) nor a link.
bool written_in_place(mode_t kind) { return !S_ISREG(kind) && !S_ISDIR(kind) && !S_ISLNK(kind); }

// What create() does with the destination, as it is now.
struct Plan {
  bool in_place = false;
  std::string target;  // what a temporary replaces
};

Result<Plan, int> plan_for(const std::string& path, AtomicFile::Links links) {
  struct stat info {};
  // A destination that cannot be looked at gets a temporary, whose open
  // then says why it cannot be written.
  if (::lstat(path.c_str(), &info) != 0) return Plan{false, path};
  if (!S_ISLNK(info.st_mode)) return Plan{written_in_place(info.st_mode), path};
  if (links == AtomicFile::Links::Replaced) return Plan{false, path};
  if (::stat(path.c_str(), &info) == 0 && written_in_place(info.st_mode)) return Plan{true, path};
  auto end = end_of_links(path);
  if (!end) return vrk::err(end.error());
  return Plan{false, std::move(end).value()};
}

}  // namespace

Result<AtomicFile, int> AtomicFile::create(const std::string& path, unsigned mode, Links links, GiveUp give_up) {
  // The destination may change between the look at it and the open: an
  // open in place checks what it opened, and a few such changes in a row
  // give up on writing in place.
  constexpr int kLooks = 3;
  Plan plan;
  for (int look = 1;; ++look) {
    auto planned = plan_for(path, links);
    if (!planned) return vrk::err(planned.error());
    plan = std::move(planned).value();
    if (!plan.in_place) break;
    const int fd =
        open_patiently(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | (links == Links::Replaced ? O_NOFOLLOW : 0), 0, give_up);
    if (fd < 0) {
      if ((errno == ENOENT || errno == ELOOP) && look < kLooks) continue;
      return vrk::err(errno);
    }
    UniqueFd opened(fd);
    struct stat info {};
    if (::fstat(opened.get(), &info) != 0) return vrk::err(errno);
    if (written_in_place(info.st_mode)) return AtomicFile(path, path, {}, std::move(opened), true, std::move(give_up));
    if (look == kLooks) return vrk::err(EAGAIN);
  }

  const std::string folder = folder_of(plan.target);
  const std::size_t slash = plan.target.rfind('/');
  const std::string name = slash == std::string::npos ? plan.target : plan.target.substr(slash + 1);
  // A hidden name that no other writer picks: the process id and a clock
  // reading, changed on every collision.
  for (unsigned attempt = 0;; ++attempt) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::string temporary = folder + "/." + name + "." + std::to_string(getpid()) + "." +
                            std::to_string(static_cast<std::uint64_t>(now) ^ attempt) + ".tmp";
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd >= 0) return AtomicFile(path, std::move(plan.target), std::move(temporary), UniqueFd(fd), false, {});
    if (errno == EINTR) continue;
    if (errno != EEXIST || attempt >= 100) return vrk::err(errno);
  }
}

AtomicFile::AtomicFile(std::string path, std::string target, std::string temporary, UniqueFd fd, bool in_place,
                       GiveUp give_up)
    : path_(std::move(path)),
      target_(std::move(target)),
      temporary_(std::move(temporary)),
      fd_(std::move(fd)),
      in_place_(in_place),
      give_up_(std::move(give_up)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::move(other.fd_)),
      in_place_(other.in_place_),
      pending_(std::exchange(other.pending_, false)),
      failure_(other.failure_),
      give_up_(std::move(other.give_up_)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    temporary_ = std::exchange(other.temporary_, {});
    fd_ = std::move(other.fd_);
    in_place_ = other.in_place_;
    pending_ = std::exchange(other.pending_, false);
    failure_ = other.failure_;
    give_up_ = std::move(other.give_up_);
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  fd_.reset();
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  pending_ = false;
}

int AtomicFile::write(std::string_view text) {
  if (!fd_.valid()) return EBADF;
  const int error = write_all(fd_.get(), text, give_up_);
  // A file with a hole where a write failed must never be committed.
  if (error != 0 && failure_ == 0) failure_ = error;
  return error;
}

int AtomicFile::close() {
  if (!fd_.valid()) return pending_ ? failure_ : EBADF;
  const int error = fd_.close();
  if (error != 0 && failure_ == 0) failure_ = error;
  return error;
}

int AtomicFile::commit() {
  if (!pending_) return EBADF;
  close();
  int error = failure_;
  if (error == 0 && !in_place_ && ::rename(temporary_.c_str(), target_.c_str()) != 0) error = errno;
  if (error != 0) {
    discard();
    return error;
  }
  temporary_.clear();
  pending_ = false;
  return 0;
}

}  // namespace vrk::base
