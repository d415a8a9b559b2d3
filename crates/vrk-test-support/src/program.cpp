// The program runner; see vrk/testing/program.h.
#include "vrk/testing/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "vrk/base/fd.h"
#include "vrk/base/os_error.h"
#include "vrk/base/process.h"

namespace vrk::testing {

int Ran::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int Ran::signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

namespace {

using Clock = base::Clock;

// Sends the signals of a Stop once the marker has been seen often enough,
// and kills the program at its give-up time. Driven by base::watch.
class Stopper {
 public:
  Stopper(const base::Child& child, const std::optional<Stop>& stop, Clock::time_point give_up_at)
      : child_(child), stop_(stop), give_up_at_(give_up_at) {}

  // Standard error so far, `err`, has grown.
  void saw(const std::string& err) {
    if (!stop_ || sent_ > 0 || next_) return;
    for (auto at = err.find(stop_->marker, search_from_); at != std::string::npos;
         at = err.find(stop_->marker, search_from_)) {
      search_from_ = at + stop_->marker.size();
      ++seen_;
    }
    if (seen_ >= stop_->count) next_ = Clock::now();
  }

  std::optional<Clock::time_point> due() const {
    if (gave_up_) return std::nullopt;
    return next_ ? std::min(*next_, give_up_at_) : give_up_at_;
  }

  void wake() {
    const auto now = Clock::now();
    if (now >= give_up_at_) {
      gave_up_ = true;
      next_.reset();
      child_.signal(SIGKILL);
      return;
    }
    if (!next_ || *next_ > now) return;
    // ESRCH once the program has ended: nothing left to stop.
    child_.signal(stop_->signals[sent_++]);
    next_ = sent_ < stop_->signals.size() ? std::optional(now + stop_->gap) : std::nullopt;
  }

  bool gave_up() const { return gave_up_; }

 private:
  const base::Child& child_;
  const std::optional<Stop>& stop_;
  const Clock::time_point give_up_at_;
  std::size_t search_from_ = 0;
  int seen_ = 0;
  std::size_t sent_ = 0;
  std::optional<Clock::time_point> next_;
  bool gave_up_ = false;
};

// Where `stdout_to` sends standard output: the stream for the command and
// the descriptor this process holds for it until the program has started.
base::Stream prepare_stdout(const Stdout& stdout_to, base::UniqueFd& held) {
  switch (stdout_to.kind) {
    case Stdout::Kind::Collected: return base::Stream::pipe();
    case Stdout::Kind::Closed: return base::Stream::closed();
    case Stdout::Kind::File:
      held.reset(open(stdout_to.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!held.valid()) throw std::runtime_error("open " + stdout_to.path + ": " + base::os_error_text(errno));
      return base::Stream::to(held.get());
    case Stdout::Kind::UnreadPipe: {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + base::os_error_text(errno));
      close(ends[0]);
      held.reset(ends[1]);
      return base::Stream::to(held.get());
    }
  }
  throw std::invalid_argument("unknown kind of standard output");
}

}  // namespace

Ran run_program(const Program& program) {
  if (program.stop && (program.stop->marker.empty() || program.stop->signals.empty())) {
    throw std::invalid_argument("a stop needs a marker and a signal");
  }
  base::Command command{.path = program.path, .args = program.args, .stderr_to = base::Stream::pipe()};
  // Without changes the program inherits this environment exactly, order
  // included.
  if (program.environment || !program.env.empty()) {
    base::Environment environment = program.environment ? *program.environment : base::Environment::of_process();
    for (const auto& [name, value] : program.env) environment = environment.with(name, value);
    command.environment = std::move(environment);
  }
  base::UniqueFd stdout_held;
  command.stdout_to = prepare_stdout(program.stdout_to, stdout_held);

  // Declared before the child: should anything below throw, the child is
  // killed and reaped first, which ends whatever on_start waits for.
  std::jthread on_start;
  std::exception_ptr on_start_error;
  auto child = base::spawn(command);
  stdout_held.reset();
  if (!child) throw std::runtime_error("start " + program.path + ": " + base::os_error_text(child.error()));
  Ran ran;
  ran.pid = child->pid();
  if (program.on_start) {
    on_start = std::jthread([&program, &on_start_error, pid = ran.pid] {
      try {
        program.on_start(pid);
      } catch (...) {
        on_start_error = std::current_exception();
      }
    });
  }

  Stopper stopper(*child, program.stop, Clock::now() + program.give_up);
  const auto collect_err = [&](std::string_view bytes) {
    ran.err.append(bytes);
    stopper.saw(ran.err);
  };
  const int error = base::watch(*child, {.out = [&](std::string_view bytes) { ran.out.append(bytes); },
                                         .err = collect_err,
                                         .due = [&] { return stopper.due(); },
                                         .wake = [&] { stopper.wake(); }});
  if (error != 0) throw std::runtime_error("watch " + program.path + ": " + base::os_error_text(error));
  // Before the reaping, so that on_start never sees the pid given to another
  // process.
  if (on_start.joinable()) on_start.join();
  const auto status = child->wait();
  if (!status) throw std::runtime_error("wait for " + program.path + ": " + base::os_error_text(status.error()));
  ran.status = *status;
  if (on_start_error) std::rethrow_exception(on_start_error);
  if (stopper.gave_up()) {
    throw std::runtime_error(program.path + " still ran after " + std::to_string(program.give_up.count()) +
                             " ms; killed");
  }
  return ran;
}

}  // namespace vrk::testing
