// Runs a fixture catalogue as a real program: its standard output and error
// read apart, its environment changed per run, and on request stopped by
// signals once it says on standard error that it is ready.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "vrk/base/os_error.h"
#include "vrk/base/process.h"

namespace vrk::harness::program_test {

struct Ran {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
};

// Environment changes for a run: a value sets, nullopt removes.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The fixture's runs do not depend on the caller's settings, nor on those
// of a test engine the caller runs under.
inline const EnvChanges kQuiet = {{"VRK_TEST_THREADS", std::nullopt},        {"VRK_TEST_NOCAPTURE", std::nullopt},
                                  {"VRK_BACKTRACE", std::nullopt},           {"VRK_TEST_SHUFFLE", std::nullopt},
                                  {"VRK_TEST_SHUFFLE_SEED", std::nullopt},   {"VRK_TEST_MIN_STACK", std::nullopt},
                                  {"TEST_TOTAL_SHARDS", std::nullopt},       {"TEST_SHARD_INDEX", std::nullopt},
                                  {"TEST_SHARD_STATUS_FILE", std::nullopt},  {"XML_OUTPUT_FILE", std::nullopt},
                                  {"TEST_PREMATURE_EXIT_FILE", std::nullopt}};

// Signals for a run: once its standard error holds `marker` `count` times,
// each of `signals` in turn, `gap` apart.
struct Stop {
  std::string marker;
  int count = 1;
  std::vector<int> signals;
  std::chrono::milliseconds gap{300};
};

inline int count(const std::string& text, const std::string& piece) {
  int n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Runs `program` with `args`, reading its standard output and error. With
// `close_stdout` its standard output is a pipe nobody reads. A program still
// running after two minutes is killed and the test fails.
inline Ran run(const char* program, const std::vector<std::string>& args, EnvChanges changes = {},
               bool close_stdout = false, const std::optional<Stop>& stop = std::nullopt) {
  using Clock = std::chrono::steady_clock;
  for (const auto& [name, value] : kQuiet) changes.try_emplace(name, value);
  vrk::base::Environment env = vrk::base::Environment::of_process();
  for (const auto& [name, value] : changes) env = env.with(name, value);

  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  if (close_stdout) close(out_pipe[0]);
  auto child = vrk::base::spawn({.path = program,
                                 .args = args,
                                 .environment = std::move(env),
                                 .stdout_to = vrk::base::Stream::to(out_pipe[1]),
                                 .stderr_to = vrk::base::Stream::to(err_pipe[1])});
  close(out_pipe[1]);
  close(err_pipe[1]);
  Ran ran;
  if (!child) {
    ADD_FAILURE() << "cannot start " << program << ": " << vrk::base::errno_message(child.error());
    if (!close_stdout) close(out_pipe[0]);
    close(err_pipe[0]);
    return ran;
  }
  const auto give_up = Clock::now() + std::chrono::minutes(2);
  std::size_t signals_sent = 0;
  std::optional<Clock::time_point> next_signal;
  std::vector<pollfd> fds = {{err_pipe[0], POLLIN, 0}};
  if (!close_stdout) fds.push_back({out_pipe[0], POLLIN, 0});
  std::array<char, 4096> buffer{};
  while (!fds.empty()) {
    const auto now = Clock::now();
    if (stop && !next_signal && signals_sent == 0 && count(ran.err, stop->marker) >= stop->count) next_signal = now;
    if (next_signal && *next_signal <= now) {
      child->signal(stop->signals[signals_sent++]);
      next_signal = signals_sent < stop->signals.size() ? std::optional(now + stop->gap) : std::nullopt;
    }
    if (now >= give_up) {
      ADD_FAILURE() << program << " did not end; killed";
      child->signal(SIGKILL);
      for (const pollfd& fd : fds) close(fd.fd);
      break;
    }
    const auto until = next_signal ? std::min(*next_signal, give_up) : give_up;
    const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    if (poll(fds.data(), fds.size(), static_cast<int>(wait_ms)) <= 0) continue;
    for (std::size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
      if (n <= 0) {
        close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      (fds[i].fd == err_pipe[0] ? ran.err : ran.out).append(buffer.data(), static_cast<std::size_t>(n));
      ++i;
    }
  }
  const auto waited = child->wait();
  EXPECT_TRUE(waited.ok()) << "waitpid failed";
  const int status = waited.ok() ? *waited : 0;
  if (WIFEXITED(status)) ran.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ran.signal = WTERMSIG(status);
  return ran;
}

// Thread ids and times vary from run to run.
inline std::string normalised(std::string text) {
  text = std::regex_replace(text, std::regex("' \\([0-9]+\\) panicked"), "' (TID) panicked");
  text = std::regex_replace(text, std::regex("finished in [0-9]+\\.[0-9]{2}s"), "finished in T");
  text = std::regex_replace(text, std::regex("<[0-9]+\\.[0-9]{3}s>"), "<T>");
  return text;
}

}  // namespace vrk::harness::program_test
