// An owned file descriptor. Move-only; the descriptor is closed when its
// owner is destroyed or reset. One owner is used by one thread at a time.
#pragma once

namespace vrk::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd` (-1 for none).
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  // The descriptor, still owned; -1 when there is none.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, leaving this empty.
  int release();
  // Closes the owned descriptor and takes `fd` instead.
  void reset(int fd = -1);
  // Closes the owned descriptor now: 0, or the errno of close(). A write
  // error can surface only here, so owners of written files check it.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace vrk::base
