// The baselines' programs, each run in a fresh process by the benchmark,
// built twice from this file:
//   vrk-profile-bare-read [--peak-rss-to OUT] FILE...   ProfileReport::read
//   vrk-profile-plain-read [--peak-rss-to OUT] FILE...  read() into fresh memory
// (VRK_PLAIN_READ set). With
// --peak-rss-to, the most memory resident during the reads, less what was
// resident before them, goes to OUT in bytes. Exit status 0, or 1 when a
// read fails. Reports are left for the process's end to free, as
// vrk-profile leaves them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "vrk/package.h"

namespace {

// A field of /proc/self/status in bytes (VmRSS, VmHWM).
long long status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size())) * 1024;
  }
  return -1;
}

bool plain_read(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return false;
  const auto size = static_cast<std::size_t>(info.st_size);
  // Fresh, untouched memory, as the reader gets it.
  char* buffer = new char[size];
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

bool bare_read(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto report = vrk::package::ProfileReport::read(fd);
  if (!report) {
    std::fprintf(stderr, "%s: %s\n", path, vrk::package::debug_string(report.error()).c_str());
    return false;
  }
  static_cast<void>(new vrk::package::ProfileReport(std::move(report).value()));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr bool plain = VRK_PLAIN_READ;
  int first = 1;
  const char* peak_path = nullptr;
  if (argc > 2 && std::strcmp(argv[1], "--peak-rss-to") == 0) {
    peak_path = argv[2];
    first = 3;
  }
  long long before = 0;
  if (peak_path != nullptr) {
    // Restarts the high-water mark at what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    before = status_bytes("VmRSS");
  }
  for (int i = first; i < argc; ++i) {
    if (!(plain ? plain_read(argv[i]) : bare_read(argv[i]))) return 1;
  }
  if (peak_path != nullptr) {
    std::ofstream(peak_path) << status_bytes("VmHWM") - before << "\n";
  }
  return 0;
}
