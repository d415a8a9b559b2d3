// Starting a child program, watching it while it runs and reaping it: the one
// way every unit starts a process. The child gets every signal back at its
// default disposition and nothing blocked, whatever the caller ignores. Any
// thread may start a child; one Child is used by one thread at a time.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrk/base/environment.h"
#include "vrk/base/fd.h"
#include "vrk/result.h"

namespace vrk::base {

// posix_spawn attributes that start the child with every signal at its
// default disposition (a caller may ignore SIGPIPE; its child must not
// inherit that) and nothing blocked. status() is 0, or the errno of the
// call that failed, in which case get() must not be used.
class SpawnAttributes {
 public:
  SpawnAttributes();
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  int status() const { return status_; }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  // Zeroed first; posix_spawnattr_init then sets it up (declared first).
  posix_spawnattr_t attr_{};
  int init_status_;
  int status_;
};

// posix_spawn file actions, empty until redirect() or close() adds some.
class SpawnFileActions {
 public:
  SpawnFileActions();
  ~SpawnFileActions();
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  // `fd` becomes the child's descriptor `target`: 0, or an errno.
  int redirect(int fd, int target);
  // The child's descriptor `target` is closed: 0, or an errno.
  int close(int target);
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  // Zeroed first; posix_spawn_file_actions_init then sets it up.
  posix_spawn_file_actions_t actions_{};
  int status_;
};

// Where one of a child's standard streams goes.
struct Stream {
  enum class Kind : std::uint8_t {
    Inherit,  // the caller's own
    Fd,       // `fd`, which stays the caller's
    Pipe,     // a pipe whose read end Child hands back
    Closed,   // closed in the child
  };
  Kind kind = Kind::Inherit;
  int fd = -1;

  static Stream inherit() { return {}; }
  static Stream to(int fd) { return {Kind::Fd, fd}; }
  static Stream pipe() { return {Kind::Pipe, -1}; }
  static Stream closed() { return {Kind::Closed, -1}; }
};

struct Command {
  std::string path{};               // the program; not looked up in PATH
  std::vector<std::string> args{};  // after argv[0], which is `path`
  // The environment the child starts from: nullopt for the caller's own as
  // it is at the moment of the start, in its own order.
  std::optional<Environment> environment{};
  // The environment the child starts from as "NAME=value" entries, used in
  // this order as they are; when given, `environment` is not looked at.
  std::optional<std::vector<std::string>> entries{};
  // Standard input: inherited, from a descriptor or closed (not a pipe).
  Stream stdin_from{};
  Stream stdout_to{};
  Stream stderr_to{};
  // Variables set on top of `environment`, in this order: each replaces a
  // variable of the same name, which is dropped from its place; of a name
  // set twice the later value counts.
  std::vector<std::pair<std::string, std::string>> set{};
  // Descriptors of the caller, close-on-exec or not, that the child keeps
  // open at the same numbers (its copies lose close-on-exec; the caller's
  // keep it).
  std::vector<int> keep_fds{};
  // The child gets SIGKILL when the thread that started it ends, and so when
  // the caller's process dies, by SIGKILL included; a child whose starter is
  // gone before it runs ends at once.
  bool die_with_parent = false;
  // The child leads a process group of its own, so that a signal to the
  // group reaches it and whatever it starts that stays in the group.
  bool new_process_group = false;
  // Every descriptor other than the three standard streams and keep_fds is
  // closed in the child, close-on-exec or not, so that nothing the caller
  // inherited or opened reaches it.
  bool close_other_fds = false;
  // The signals the caller ignores, for a caller that knows them all: the
  // child sets only these back to their default (the exec resets every
  // caught one). nullopt: every signal is set back.
  std::optional<std::vector<int>> ignored_signals{};
};

// The "NAME=value" entries `command` gives its child, in order.
std::vector<std::string> environment_block(const Command& command);

// A started child process, owned: until it is reaped its pid stays its own,
// and the destructor of a child nobody reaped kills it (SIGKILL) and reaps
// it. Move-only.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Readable once the child has ended; it signals exactly this process.
  int pidfd() const { return pidfd_.get(); }
  // The read ends of the pipes the command asked for (non-blocking,
  // close-on-exec), or -1.
  int stdout_pipe() const { return stdout_.get(); }
  int stderr_pipe() const { return stderr_.get(); }
  bool reaped() const { return reaped_; }
  // The raw wait status once reaped.
  int status() const { return status_; }

  // Sends `signo` through the pidfd, so it reaches this child and no other
  // process, and nothing once the child is reaped: 0 or an errno (ESRCH once
  // it is gone).
  int signal(int signo) const;
  // Whether the child has ended within `limit` (nullopt: waits for it).
  // Does not reap it, and may run beside a wait() on another thread.
  bool ended_within(std::optional<std::chrono::nanoseconds> limit) const;
  // Reaps the child, waiting for it to end: its raw wait status, or the
  // errno of the wait. Reaping twice gives the same status.
  Result<int, int> wait();
  // Forgets the child without killing it, leaving it to the caller to reap
  // (with waitpid or wait4 of its pid): its pid.
  pid_t release();

 private:
  // process.cpp's starting code fills in a child it started.
  friend struct ChildStarter;
  pid_t pid_ = 0;
  UniqueFd pidfd_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  bool reaped_ = false;
  int status_ = 0;
};

// Starts `command`: the child, or the errno of the call that failed
// (pipe2, posix_spawn or the exec, pidfd_open), in which case no child is
// left; EINVAL for a piped standard input. posix_spawn starts it, or with
// any of die_with_parent, keep_fds, stdin_from, new_process_group,
// close_other_fds or ignored_signals a vfork of this file's own that sets
// the child up the same way.
Result<Child, int> spawn(const Command& command);

using Clock = std::chrono::steady_clock;

// poll()'s timeout in milliseconds until `deadline`, rounded up so that the
// wake-up is never early: 0 once it has passed, -1 without one.
int poll_timeout(std::optional<Clock::time_point> deadline);

// What watch() does while a child runs. Every member may be empty.
struct Watch {
  // Bytes of the child's piped standard output and error as they come.
  std::function<void(std::string_view)> out{};
  std::function<void(std::string_view)> err{};
  // The next moment at which `wake` is to be called, asked before every
  // wait; nullopt: none.
  std::function<std::optional<Clock::time_point>()> due{};
  std::function<void()> wake{};
};

// Waits until `child` has ended, reading its pipes all the while so that it
// never blocks on a full one, and calling `wake` whenever `due` has come.
// Then reads what is left in the pipes without waiting for their end, which a
// process the child started could hold off. Does not reap the child. 0, or
// the errno of a failed poll (the child's end is then unknown).
int watch(const Child& child, const Watch& watch);

// The same for a child whose end shows as `end_fd` becoming readable (or
// hung up), with its output pipes `stdout_pipe` and `stderr_pipe` (-1 for
// none).
int watch(int end_fd, int stdout_pipe, int stderr_pipe, const Watch& watch);

// A pipe for one output stream of a child: (read end, write end), the read
// end non-blocking, both close-on-exec so that no other child inherits them;
// or the errno of pipe2 or fcntl.
Result<std::pair<UniqueFd, UniqueFd>, int> output_pipe();

// Starts `command`, watches it without callbacks (piped output is read and
// dropped) and reaps it: the raw wait status, or an errno.
Result<int, int> run(const Command& command);

// Waits for `pid` to end, retrying on interruption: the raw wait status, or
// the errno of waitpid. For children started other than by spawn().
Result<int, int> wait_status(pid_t pid);

// Whether the process behind `pidfd` has ended within `limit` (nullopt:
// waits for it); false also when poll() fails. Reads only the pidfd, which
// stays readable once the process has ended, reaped or not.
bool ended_within(int pidfd, std::optional<std::chrono::nanoseconds> limit);

}  // namespace vrk::base
