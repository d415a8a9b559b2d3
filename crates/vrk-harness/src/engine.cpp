// Files a test engine reads beside the console. Each is written with one
// system call sequence and reports its errno; the entry decides what a
// failure means for the run.
#include "engine.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "vrk/base/atomic_file.h"
#include "vrk/base/fd.h"

namespace vrk::harness {

namespace {

// The copy is an in-memory document, whose writes cannot fail; what counts
// is the console's answer.
class TeeFormatter final : public Formatter {
 public:
  TeeFormatter(Formatter& console, Formatter& copy) : console_(console), copy_(copy) {}

  IoResult run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override {
    IoResult written = console_.run_start(test_count, shuffle_seed);
    static_cast<void>(copy_.run_start(test_count, shuffle_seed));
    return written;
  }
  IoResult test_start(const TestEntry& entry) override {
    IoResult written = console_.test_start(entry);
    static_cast<void>(copy_.test_start(entry));
    return written;
  }
  IoResult test_timeout(const TestEntry& entry, std::chrono::nanoseconds period) override {
    IoResult written = console_.test_timeout(entry, period);
    static_cast<void>(copy_.test_timeout(entry, period));
    return written;
  }
  IoResult test_result(const CompletedTest& test, const RunState& state) override {
    IoResult written = console_.test_result(test, state);
    static_cast<void>(copy_.test_result(test, state));
    return written;
  }
  IoResult card_event(const CardEvent& event) override {
    IoResult written = console_.card_event(event);
    static_cast<void>(copy_.card_event(event));
    return written;
  }
  Result<bool, IoError> run_finish(const RunState& state) override {
    Result<bool, IoError> finished = console_.run_finish(state);
    static_cast<void>(copy_.run_finish(state));
    return finished;
  }

 private:
  Formatter& console_;
  Formatter& copy_;
};

}  // namespace

std::unique_ptr<Formatter> make_tee_formatter(Formatter& console, Formatter& copy) {
  return std::make_unique<TeeFormatter>(console, copy);
}

int touch_file(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  base::UniqueFd file(fd);
  if (::futimens(file.get(), nullptr) != 0) return errno;
  return file.close();
}

int write_file_whole(const std::string& path, std::string_view document, base::GiveUp give_up) {
  auto file = base::AtomicFile::create(path, 0666, base::AtomicFile::Links::Followed, std::move(give_up));
  if (!file) return file.error();
  if (const int code = file->write(document); code != 0) return code;
  return file->commit();
}

}  // namespace vrk::harness
