// vrk-profile: shows a cycle profile as a summary, a trace, a heat map, or
// against another profile. Every failure is one line on standard error and
// exit status 2, a regression found by compare's gate exit status 1;
// an output file appears whole or not at all (a FIFO or a device named by
// -o is written as it is).
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <system_error>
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

// Writes `path` through `produce`, which hands its text to the sink and
// returns 0 or an errno; the file is renamed into place only when all of
// it was written.
template <class Produce>
int write_output(const std::string& path, Produce produce) {
  auto file = vrk::base::AtomicFile::create(path);
  if (!file) return fail("create " + path + ": " + vrk::base::os_error_text(file.error()));
  const vrk::profile::Sink sink = [&](std::string_view text) { return file->write(text); };
  int error = produce(sink);
  if (error == 0) error = file->commit();
  if (error != 0) return fail("write " + path + ": " + vrk::base::os_error_text(error));
  return 0;
}

// Reading a large profile touches its size in a read buffer and about as
// much again in the report's small blocks, and each page costs a fault
// when first touched: the heap is grown at once to more than both,
// advised to be backed by huge pages where the system allows it (one
// fault for 2 MiB), and given back to the allocator, which keeps it
// (M_TRIM_THRESHOLD) and hands it out as the read asks, the read buffer
// included (no block is mapped on its own, M_MMAP_MAX; the allocator still
// maps memory when the heap cannot grow). Nothing is touched here; a
// system without huge pages for the asking ignores the advice.
void prepare_heap(std::uint64_t profile_bytes) {
  if (profile_bytes < kReadBesideBytes) return;
  // NOLINTBEGIN(concurrency-mt-unsafe): before any other thread
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_MAX, 0);
  // NOLINTEND(concurrency-mt-unsafe)
  constexpr std::size_t kBlock = std::size_t{30} << 20;
  std::vector<void*> blocks;
  for (std::uint64_t taken = 0; taken < 3 * profile_bytes; taken += kBlock) {
    void* block = std::malloc(kBlock);
    if (block == nullptr) break;
    blocks.push_back(block);
    // The whole pages of the block.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t skip = (page - reinterpret_cast<std::uintptr_t>(block) % page) % page;
    ::madvise(static_cast<char*>(block) + skip, (kBlock - skip) / page * page, MADV_HUGEPAGE);
  }
  for (void* block : blocks) std::free(block);
}

int run(const Command& command, std::vector<Loaded>& loaded) {
  using Action = Command::Action;
  if (command.action == Action::Help) return print(vrk::profile::kUsage);
  std::uint64_t profile_bytes = 0;
  for (const std::string& input : command.inputs) profile_bytes += file_size(input);
  prepare_heap(profile_bytes);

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
      return write_output(command.output, [&](const vrk::profile::Sink& sink) {
        const auto written = command.format == vrk::profile::TraceFormat::Speedscope
                                 ? vrk::profile::write_speedscope(report, names, base_name(command.inputs[0]), sink)
                                 : vrk::profile::write_trace(report, names, sink);
        return written ? 0 : written.error().code;
      });
    case Action::Heatmap: {
      const auto summary = vrk::profile::summarize(report, names);
      return write_output(command.output, [&](const vrk::profile::Sink& sink) {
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
