// The baselines' process start: posix_spawn and waitpid of a program with a
// prepared environment and nothing else around them. Any thread may use
// these; nothing is shared.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace vrk::bench {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A child's environment built once: this process's environment with each
// pair replacing or adding a variable, the way the suite builds it.
class Environment {
 public:
  explicit Environment(const Pairs& pairs = {}) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::string_view name = text.substr(0, text.find('='));
      bool replaced = false;
      for (const auto& pair : pairs) replaced = replaced || pair.first == name;
      if (!replaced) entries_.emplace_back(text);
    }
    for (const auto& [name, value] : pairs) entries_.push_back(name + "=" + value);
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  Environment(Environment&&) = default;

  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// Standard output and error of the child on /dev/null: the benchmark's own
// standard output carries its report.
class Quiet {
 public:
  Quiet() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, 1, 2);
  }
  ~Quiet() { posix_spawn_file_actions_destroy(&actions_); }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Starts `path` with `args` (argv without the program path, which comes
// first) and `envp`, waits for it and returns its wait status. Throws
// std::runtime_error when it cannot be started or waited for.
inline int spawn_and_wait(const char* path, const std::vector<const char*>& args, char* const* envp,
                          const posix_spawn_file_actions_t* actions = nullptr) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path));
  for (const char* arg : args) argv.push_back(const_cast<char*>(arg));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int rc = posix_spawn(&pid, path, actions, nullptr, argv.data(), envp); rc != 0) {
    throw std::runtime_error(std::string("cannot start ") + path + ": error " + std::to_string(rc));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("cannot wait for ") + path);
  }
  return status;
}

inline bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace vrk::bench
