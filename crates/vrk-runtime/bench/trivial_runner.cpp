// A stand-in for the four runners when only the cost of starting one is
// wanted: it does no work, except that it copies a prepared valid cycle
// profile to VRK_PROFILE_OUTPUT when that is set, as the GEMM runner writes
// one. Single-threaded; exit status 0 on success, 1 when the copy fails.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool write_all(int fd, const char* data, ssize_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, static_cast<std::size_t>(size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= n;
  }
  return true;
}

bool copy(int from, int to) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!write_all(to, buffer, n)) return false;
  }
}

}  // namespace

int main() {
  const char* output = std::getenv("VRK_PROFILE_OUTPUT");
  if (output == nullptr) return 0;
  const int from = open(VRK_TRIVIAL_PROFILE, O_RDONLY | O_CLOEXEC);
  if (from < 0) return 1;
  const int to = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (to < 0) return 1;
  const bool copied = copy(from, to);
  return copied && close(to) == 0 ? 0 : 1;
}
