// A stand-in runner for the launch tests. It writes what it inherited to the
// file named by VRK_PROBE_OUT (argument count, working directory, SIGPIPE
// disposition, blocked signals, then the environment, one entry a line), then
// sleeps VRK_PROBE_SLEEP_MS and ends with VRK_PROBE_SIGNAL or VRK_PROBE_EXIT.
// With VRK_PROBE_ECHO set it also prints one line to standard output: the
// name it was started under and every VRK_ variable but its own, in the
// order of its environment ("vrk-host-e2e: VRK_HOST_TEST_BYTES=64").
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern char** environ;

int main(int argc, char** argv) {
  if (const char* out_path = std::getenv("VRK_PROBE_OUT")) {
    std::FILE* out = std::fopen(out_path, "w");
    if (out == nullptr) return 120;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    struct sigaction pipe_action{};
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
  if (const char* sleep_ms = std::getenv("VRK_PROBE_SLEEP_MS")) usleep(std::atoi(sleep_ms) * 1000);
  if (const char* sig = std::getenv("VRK_PROBE_SIGNAL")) {
    signal(std::atoi(sig), SIG_DFL);
    raise(std::atoi(sig));
  }
  if (const char* code = std::getenv("VRK_PROBE_EXIT")) return std::atoi(code);
  return 0;
}
