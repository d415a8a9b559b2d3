// Reading, writing and splitting; see vrk/base/file.h.
#include "vrk/base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
