// A stand-in runner for the launch tests. It writes what it inherited to the
// file named by VRK_PROBE_OUT (argument count, working directory, SIGPIPE
// disposition, blocked signals, then the environment, one entry a line), then
// sleeps VRK_PROBE_SLEEP_MS and ends with VRK_PROBE_SIGNAL or VRK_PROBE_EXIT.
// With VRK_PROBE_ECHO set it also prints one line to standard output: the
// name it was started under and every VRK_ variable but its own, in the
// order of its environment ("vrk-host-e2e: VRK_HOST_TEST_BYTES=64").
// VRK_PROBE_FLOOD=N writes N bytes to standard output and N to standard
// error, in lines of 99 "o" or "e" and a newline, the two streams in turns of
// 4 KiB; VRK_PROBE_IGNORE_TERM=1 ignores SIGTERM. Status 122 when it cannot
// go on (out of memory).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "vrk/base/number.h"

namespace {

// The decimal number a test set in `text`; the probe ends with status 121 when
// it is not one, so that a test never runs on a misread setting.
int number(const char* text) {
  const auto value = vrk::base::parse_u64(text);
  if (!value || *value > 0x7fffffff) std::exit(121);
  return static_cast<int>(*value);
}

// Writes all of `text` to `fd`, whatever the pipe takes at a time.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) std::_Exit(121);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void flood(long bytes) {
  std::string out;
  std::string err;
  for (int line = 0; line < 4096 / 100; ++line) {
    out.append(99, 'o').append("\n");
    err.append(99, 'e').append("\n");
  }
  for (long written = 0; written < bytes;) {
    const std::size_t n = static_cast<std::size_t>(std::min<long>(bytes - written, static_cast<long>(out.size())));
    write_all(1, std::string_view(out).substr(0, n));
    write_all(2, std::string_view(err).substr(0, n));
    written += static_cast<long>(n);
  }
}

int probe(int argc, char** argv) {
  if (std::getenv("VRK_PROBE_IGNORE_TERM") != nullptr) signal(SIGTERM, SIG_IGN);
  if (const char* out_path = std::getenv("VRK_PROBE_OUT")) {
    std::FILE* out = std::fopen(out_path, "w");
    if (out == nullptr) return 120;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    struct sigaction pipe_action {};
    sigaction(SIGPIPE, nullptr, &pipe_action);
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    int blocked_count = 0;
    for (int sig = 1; sig < NSIG; ++sig) blocked_count += sigismember(&blocked, sig) == 1;
    std::fprintf(out, "argc=%d\ncwd=%s\nsigpipe=%s\nblocked=%d\n", argc, cwd,
                 pipe_action.sa_handler == SIG_DFL ? "default" : "changed", blocked_count);
    for (char** entry = environ; *entry != nullptr; ++entry) std::fprintf(out, "%s\n", *entry);
    std::fclose(out);
  }
  if (std::getenv("VRK_PROBE_ECHO") != nullptr) {
    const std::string_view path(argv[0]);
    std::string line(path.substr(path.rfind('/') + 1));
    line += ':';
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (text.starts_with("VRK_") && !text.starts_with("VRK_PROBE_")) line.append(" ").append(text);
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  if (const char* bytes = std::getenv("VRK_PROBE_FLOOD")) flood(number(bytes));
  if (const char* sleep_ms = std::getenv("VRK_PROBE_SLEEP_MS"))
    usleep(static_cast<useconds_t>(number(sleep_ms)) * 1000);
  if (const char* sig = std::getenv("VRK_PROBE_SIGNAL")) {
    signal(number(sig), SIG_DFL);
    raise(number(sig));
  }
  if (const char* code = std::getenv("VRK_PROBE_EXIT")) return number(code);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return probe(argc, argv);
  } catch (const std::exception&) {
    return 122;
  }
}
