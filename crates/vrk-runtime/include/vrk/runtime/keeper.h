// The suite's side of the runner keeper, the program vrk-keeper that starts
// every runner for the suite and contains its whole tree of processes: the
// runner leads a process group of its own under the keeper, which is the
// child subreaper of every runner, so whatever a runner starts stays below
// the keeper. A signal for the runner reaches its whole tree; once the
// runner has ended, what it left behind is ended (SIGTERM, SIGKILL the grace
// period later) before its end is told, holding the card's lock until then;
// and when the suite ends, by SIGKILL included, the keeper sees its control
// socket close and kills every tree. Keeper is for any thread; a KeptRunner
// for one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vrk/base/fd.h"
#include "vrk/base/process.h"
#include "vrk/result.h"

namespace vrk::e2e {

// The keeper program's file name, in the folder of a suite program's own
// runners.
inline constexpr std::string_view kKeeperName = "vrk-keeper";

// A process a runner left behind, which the keeper ended.
struct Leftover {
  pid_t pid = 0;
  std::string name;  // its command name, as /proc gives it
  bool operator==(const Leftover&) const = default;
};

// How a runner's tree ended.
struct TreeEnd {
  pid_t pid = 0;   // the runner's
  int status = 0;  // the runner's raw wait status
  // CPU time of the runner, of what it left behind, and the keeper's own
  // time since its previous report.
  std::chrono::nanoseconds cpu{};
  std::vector<Leftover> leftovers;  // in the order the keeper found them
};

// A runner started under the keeper, until its tree has ended. Move-only.
class KeptRunner {
 public:
  KeptRunner() = default;
  KeptRunner(KeptRunner&&) noexcept = default;
  KeptRunner& operator=(KeptRunner&&) noexcept = default;
  KeptRunner(const KeptRunner&) = delete;
  KeptRunner& operator=(const KeptRunner&) = delete;
  // A runner whose end was never asked for is killed with its tree when its
  // channel closes here.
  ~KeptRunner() = default;

  // Readable (or hung up) once the tree has ended, the runner could not
  // start or the keeper has gone; it stays so. Polling it does not consume
  // the end.
  int end_fd() const { return channel_.get(); }
  // The read ends of the pipes the command asked for, or -1.
  int stdout_pipe() const { return stdout_.get(); }
  int stderr_pipe() const { return stderr_.get(); }

  // Sends `signo` to every process of the runner's tree: 0, or an errno
  // (EPIPE once the tree has ended).
  int signal(int signo) const;
  // Whether the tree has ended within `limit` (nullopt: waits for it). May
  // run beside a wait() on another thread.
  bool ended_within(std::optional<std::chrono::nanoseconds> limit) const;
  // Waits until the tree has ended: how; or the errno with which the runner
  // could not start (ENOENT, EACCES, ...), or ECHILD when the keeper went
  // away without telling. Waiting again gives the same answer.
  Result<TreeEnd, int> wait();
  // Whether wait() has its answer already.
  bool waited() const { return end_.has_value(); }

 private:
  friend class Keeper;
  base::UniqueFd channel_;
  base::UniqueFd stdout_;
  base::UniqueFd stderr_;
  std::string input_;
  std::optional<Result<TreeEnd, int>> end_;
};

// Why a runner did not start.
struct StartFailure {
  int code = 0;         // the errno
  bool keeper = false;  // the keeper itself could not be started or reached
};

class Keeper {
 public:
  // The keeper program at `program`, started at the first start(); `grace`
  // is how long what a runner leaves behind has between SIGTERM and SIGKILL.
  Keeper(std::string program, std::chrono::nanoseconds grace);
  // close().
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Starts `command` under the keeper (starting the keeper first when it is
  // not running): its path with its arguments, its environment and standard
  // streams (inherited ones are this process's now), and its one kept
  // descriptor, the card's lock, if any; nothing else of this process reaches
  // it. The runner, whose start is not waited for (a runner that could not
  // start says why at wait()), or why the keeper could not be asked.
  Result<KeptRunner, StartFailure> start(const base::Command& command);

  // Ends every tree still alive and the keeper, and reaps it. Runners
  // started later start a keeper again.
  void close();

  const std::string& program() const { return program_; }

 private:
  // Starts the keeper when it is not running; the caller holds mutex_.
  int ensure_running();

  const std::string program_;
  const std::chrono::nanoseconds grace_;
  std::mutex mutex_;
  std::optional<base::Child> process_;
  base::UniqueFd control_;
};

}  // namespace vrk::e2e
