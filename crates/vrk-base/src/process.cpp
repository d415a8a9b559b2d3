// posix_spawn and waitpid with every return checked; see vrk/base/process.h.
#include "vrk/base/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

namespace vrk::base {
SpawnAttributes::SpawnAttributes() : init_status_(posix_spawnattr_init(&attr_)), status_(init_status_) {
  if (status_ != 0) return;
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t mask;
  sigemptyset(&mask);
  status_ = posix_spawnattr_setsigdefault(&attr_, &defaults);
  if (status_ == 0) status_ = posix_spawnattr_setsigmask(&attr_, &mask);
  if (status_ == 0) status_ = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

SpawnAttributes::~SpawnAttributes() {
  if (init_status_ == 0) posix_spawnattr_destroy(&attr_);
}

SpawnFileActions::SpawnFileActions() : status_(posix_spawn_file_actions_init(&actions_)) {}

SpawnFileActions::~SpawnFileActions() {
  if (status_ == 0) posix_spawn_file_actions_destroy(&actions_);
}

int SpawnFileActions::redirect(int fd, int target) {
  if (status_ != 0) return status_;
  return posix_spawn_file_actions_adddup2(&actions_, fd, target);
}

namespace {

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& text : strings) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<pid_t, int> spawn(const Command& command) {
  const SpawnAttributes attributes;
  if (attributes.status() != 0) return vrk::err(attributes.status());
  SpawnFileActions actions;
  if (command.stdout_fd >= 0) {
    if (int rc = actions.redirect(command.stdout_fd, 1); rc != 0) return vrk::err(rc);
  }
  if (command.stderr_fd >= 0) {
    if (int rc = actions.redirect(command.stderr_fd, 2); rc != 0) return vrk::err(rc);
  }
  std::vector<std::string> argv_strings{command.path};
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  const std::vector<char*> argv = pointers(argv_strings);
  std::vector<std::string> env_strings =
      command.environment ? command.environment->entries() : Environment::of_process().entries();
  const std::vector<char*> envp = pointers(env_strings);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, command.path.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
  if (rc != 0) return vrk::err(rc);
  return pid;
}

Result<int, int> wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return vrk::err(errno);
  }
  return status;
}

Result<int, int> run(const Command& command) {
  auto pid = spawn(command);
  if (!pid) return vrk::err(pid.error());
  return wait_status(*pid);
}

}  // namespace vrk::base
