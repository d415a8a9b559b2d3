// vrk-profile: shows a cycle profile as a summary, a trace, a heat map, or
// against another profile. Every failure is one line on standard error and
// exit status 2, a regression found by compare's gate exit status 1;
// an output file appears whole or not at all (a FIFO or a device named by
// -o is written as it is).
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli.h"
#include "vrk/base/atomic_file.h"
#include "vrk/base/file.h"
#include "vrk/base/os_error.h"
#include "vrk/package.h"
#include "vrk/profile.h"

namespace {

using vrk::package::ProfileReport;
using vrk::profile::Command;

constexpr int kFailure = 2;
// compare's gate (--fail-above, --fail-below) found a regression.
constexpr int kRegression = 1;

// A read profile, or the line that says why there is none.
struct Loaded {
  std::unique_ptr<ProfileReport> report;
  std::string error;
};

Loaded load(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {nullptr, "open " + path + ": " + vrk::base::os_error_text(errno)};
  auto read = ProfileReport::read(fd);
  if (!read) return {nullptr, path + ": " + vrk::package::debug_string(read.error())};
  Loaded loaded;
  loaded.report = std::make_unique<ProfileReport>(std::move(read).value());
  return loaded;
}

// A read of a few MiB takes a few milliseconds, about what a second thread
// costs to start and to be given a core on a busy machine: smaller
// profiles are read one after the other.
constexpr std::uint64_t kReadBesideBytes = std::uint64_t{4} << 20;

// The size of `path`, or 0 when it cannot be had (the read then says why).
std::uint64_t file_size(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// The last part of `path`, which names a speedscope file.
std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int fail(const std::string& line) {
  const std::string text = "vrk-profile: " + line + "\n";
  vrk::base::write_all(2, text);
  return kFailure;
}

int print(std::string_view text) {
  if (const int error = vrk::base::write_all(1, text); error != 0) {
    return fail("write standard output: " + vrk::base::os_error_text(error));
  }
  return 0;
}

// Writes the pieces of an output on a thread of its own while the writer
// makes the next: each piece is written before the next is taken, so a
// writer's piece must stay valid until its next call has returned
// (Pieces::KeptUntilNextCall). The first error stops the writes.
class BackgroundWrites {
 public:
  // Starts the thread; throws std::system_error when none can be had.
  explicit BackgroundWrites(vrk::base::AtomicFile& file) : file_(file), thread_([this] { run(); }) {}
  BackgroundWrites(const BackgroundWrites&) = delete;
  BackgroundWrites& operator=(const BackgroundWrites&) = delete;
  ~BackgroundWrites() { finish(); }

  // Waits until the previous piece is written, then hands `piece` over
  // unless it is empty: 0, or the error of an earlier piece, and `piece`
  // is dropped.
  int write(std::string_view piece) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !pending_; });
    if (error_ != 0 || piece.empty()) return error_;
    pending_ = piece;
    changed_.notify_all();
    return 0;
  }

  // Waits until every piece is written and ends the thread: 0 or the first
  // error.
  int finish() {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !pending_; });
      done_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return pending_ || done_; });
      if (!pending_) return;
      const std::string_view piece = *pending_;
      lock.unlock();
      const int error = file_.write(piece);
      lock.lock();
      error_ = error;
      pending_.reset();
      changed_.notify_all();
    }
  }

  vrk::base::AtomicFile& file_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string_view> pending_;
  bool done_ = false;
  int error_ = 0;       // once set, write() takes no further piece
  std::thread thread_;  // last: started once the rest is set
};

// An output of a profile this large is written on a thread of its own,
// beside its making: tens of megabytes, whose writes take the kernel tens
// of milliseconds, far more than a thread costs to start.
constexpr std::uint64_t kWriteBesideBytes = std::uint64_t{4} << 20;

// Writes `path` through `produce`, which hands its text to the sink, as
// long as the Pieces it is given says, and returns 0 or an errno; the file
// is renamed into place only when all of it was written. With `beside`,
// the writes run on a thread of their own when one can be had.
template <class Produce>
int write_output(const std::string& path, Produce produce, bool beside = false) {
  auto file = vrk::base::AtomicFile::create(path);
  if (!file) return fail("create " + path + ": " + vrk::base::os_error_text(file.error()));
  std::optional<BackgroundWrites> background;
  if (beside) {
    try {
      background.emplace(*file);
    } catch (const std::system_error&) {
      // Written on this thread instead.
    }
  }
  int error = 0;
  if (background) {
    const vrk::profile::Sink sink = [&](std::string_view text) { return background->write(text); };
    error = produce(sink, vrk::profile::Pieces::KeptUntilNextCall);
    const int written = background->finish();
    if (error == 0) error = written;
  } else {
    const vrk::profile::Sink sink = [&](std::string_view text) { return file->write(text); };
    error = produce(sink, vrk::profile::Pieces::ValidDuringCall);
  }
  if (error == 0) error = file->commit();
  if (error != 0) return fail("write " + path + ": " + vrk::base::os_error_text(error));
  return 0;
}

int run(const Command& command, std::vector<Loaded>& loaded) {
  using Action = Command::Action;
  if (command.action == Action::Help) return print(vrk::profile::kUsage);

  if (command.action == Action::Compare) {
    // The two reads are independent; the old one runs beside the new one
    // when both are large enough to be worth a thread, else (or when no
    // thread can be had) before it.
    std::future<Loaded> old_read;
    const bool beside =
        file_size(command.inputs[0]) >= kReadBesideBytes && file_size(command.inputs[1]) >= kReadBesideBytes;
    try {
      old_read = std::async(beside ? std::launch::async : std::launch::deferred, load, command.inputs[0]);
    } catch (const std::system_error&) {
      old_read = std::async(std::launch::deferred, load, command.inputs[0]);
    }
    if (!beside) loaded.push_back(old_read.get());
    Loaded new_read = load(command.inputs[1]);
    if (beside) loaded.push_back(old_read.get());
    loaded.push_back(std::move(new_read));
  } else {
    loaded.push_back(load(command.inputs[0]));
  }
  for (const Loaded& one : loaded) {
    if (!one.report) return fail(one.error);
  }

  const auto names = vrk::profile::TileNames::k410();
  const ProfileReport& report = *loaded[0].report;
  switch (command.action) {
    case Action::Summary: {
      const auto summary = vrk::profile::summarize(report, names);
      return print(command.json ? vrk::profile::summary_json(summary) : vrk::profile::summary_text(summary));
    }
    case Action::Trace:
      if (report.clock_hz == 0) {
        return fail(command.inputs[0] + ": clock_hz is 0, so its cycles have no time for a trace");
      }
      return write_output(
          command.output,
          [&](const vrk::profile::Sink& sink, vrk::profile::Pieces pieces) {
            const auto written =
                command.format == vrk::profile::TraceFormat::Speedscope
                    ? vrk::profile::write_speedscope(report, names, base_name(command.inputs[0]), sink, pieces)
                    : vrk::profile::write_trace(report, names, sink, pieces);
            return written ? 0 : written.error().code;
          },
          // The traces are the largest outputs: the Trace Event Format some
          // three times the profile, speedscope's about its size.
          file_size(command.inputs[0]) >= kWriteBesideBytes);
    case Action::Heatmap: {
      const auto summary = vrk::profile::summarize(report, names);
      return write_output(command.output, [&](const vrk::profile::Sink& sink, vrk::profile::Pieces) {
        return vrk::profile::write_heatmap(summary, names, sink);
      });
    }
    case Action::Compare: {
      const auto old_summary = vrk::profile::summarize(report, names);
      const auto new_summary = vrk::profile::summarize(*loaded[1].report, names);
      const auto comparison = vrk::profile::compare(old_summary, new_summary);
      if (const int status = print(command.json ? vrk::profile::comparison_json(comparison)
                                                : vrk::profile::comparison_text(comparison))) {
        return status;
      }
      if (!command.fail_above && !command.fail_below) return 0;
      const auto check = vrk::profile::check_gate(comparison, {command.fail_above, command.fail_below});
      // Beside the JSON object they would break, the findings go to
      // standard error; after the table, to standard output with it.
      if (command.json) {
        vrk::base::write_all(2, check.lines);
      } else if (const int status = print(check.lines)) {
        return status;
      }
      return check.regressions > 0 ? kRegression : 0;
    }
    case Action::Help: break;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocks of up to 32 MiB, the profile's read buffer among them, come
  // from the heap and go back to it rather than being mapped and unmapped
  // one by one: what the command builds after the read then reuses the
  // buffer's pages instead of faulting in fresh ones. Larger blocks are
  // mapped as before.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // NOLINT(concurrency-mt-unsafe): before any other thread
  try {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    const auto command = vrk::profile::parse_command_line(args);
    if (!command) {
      const std::string text = "vrk-profile: " + command.error() + "\n" + std::string(vrk::profile::kUsage);
      vrk::base::write_all(2, text);
      return kFailure;
    }
    // A card-sized report holds a million samples, and the process ends
    // right after the command: they are left for the exit to give back
    // instead of being freed one by one. Held from a static, they stay
    // reachable, which leak checkers accept.
    static auto* const loaded = new std::vector<Loaded>();
    return run(*command, *loaded);
  } catch (const std::bad_alloc&) {
    // Written as it stands: no memory is left to build a line in.
    vrk::base::write_all(2, "vrk-profile: out of memory\n");
    return kFailure;
  } catch (const std::exception& error) {
    // A fault of this program, still reported as one line with status 2
    // rather than ending it by an uncaught exception.
    vrk::base::write_all(2, "vrk-profile: ");
    vrk::base::write_all(2, error.what());
    vrk::base::write_all(2, "\n");
    return kFailure;
  }
}
