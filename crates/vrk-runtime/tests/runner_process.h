// What a runner launch does below the device lock besides starting the
// runner: the pipes that capture its output, the watch over it while it runs
// (its end through a pidfd, its output read as it comes, its time limit), and
// the line that reproduces the launch in a shell. A runner is watched by the
// thread that launched it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "launch.h"
#include "vrk/base/fd.h"
#include "vrk/result.h"

namespace vrk::e2e {

// Cuts the bytes of one stream into whole lines for `sink`: feed() hands over
// the lines it completed (those that arrived together in one call), finish()
// a last piece without a newline.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}
  void feed(std::string_view bytes);
  void finish();

 private:
  std::function<void(std::string_view)> sink_;
  std::string partial_;
};

// A pipe for one output stream of a runner: the read end stays with the suite
// (non-blocking), the write end becomes the runner's stream. Both ends are
// close-on-exec, so no other child inherits them.
struct OutputPipe {
  base::UniqueFd read;
  base::UniqueFd write;
};
// The pipe, or the errno of pipe2.
Result<OutputPipe, int> open_output_pipe();

// A descriptor that becomes readable when `pid`, a child of this process,
// ends; or the errno of pidfd_open.
Result<base::UniqueFd, int> open_pidfd(pid_t pid);

// One running runner, for watch().
struct Watch {
  int pidfd = -1;
  // The read ends of its output pipes, or -1; lines of both go to `output`.
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::function<void(std::string_view)> output;
  // When it gets SIGTERM, and how long after that SIGKILL; none: no limit.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::chrono::nanoseconds kill_after = std::chrono::seconds(10);
  // Sends a signal to the runner (nothing once someone else reaped it).
  std::function<void(int signo)> signal;
};

struct Watched {
  int error = 0;           // the errno of a failed poll: the runner's end is unknown
  bool timed_out = false;  // the deadline passed and the runner was sent SIGTERM
};

// Waits until the runner has ended, reading its pipes all the while so that
// it never blocks on a full one, and enforcing the deadline. The runner is not
// reaped. Once it has ended, what is left in the pipes is read (without
// waiting for an end of file that a process it started could hold off) and a
// last unterminated piece of each stream handed over.
Watched watch_runner(const Watch& watch);

// `text` as one word of a POSIX shell: as it is when it holds only letters,
// digits and "_@%+=:,./-", otherwise in single quotes, a quote inside written
// '\''; the empty text is ''.
std::string shell_quote(std::string_view text);

// "reproduce: VAR=value ... <path>\n": the variables added for a launch and
// the runner's path, quoted for a shell, so that pasting the rest of the line
// into a shell starts the runner as the suite did.
std::string reproduce_line(std::span<const EnvPair> environment, std::string_view path);

}  // namespace vrk::e2e
