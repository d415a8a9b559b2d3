// Per-test output capture. A test thread installs a buffer; print/eprint and
// failure reports on that thread, and on threads it starts through spawn(),
// append to it. The buffer is shared by those threads and guarded by its
// own lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vrk::harness {

class CaptureBuffer {
 public:
  // `echo_child_output`: child_output() also copies what it captures to
  // standard error (the console formats that a person reads).
  explicit CaptureBuffer(bool echo_child_output = false) : echo_child_output_(echo_child_output) {}

  // Appends `text`; returns false (and keeps nothing) once the buffer has
  // been released to standard output, so the caller writes `text` itself.
  bool append(std::string_view text);
  // Takes everything captured so far.
  std::string take();
  // A copy of everything captured so far, for a test reported while it
  // still runs.
  std::string contents();
  // How many bytes are captured so far.
  std::size_t size();
  bool echo_child_output() const { return echo_child_output_; }
  // Writes what is captured to standard output and stops capturing, for a
  // test that is about to end the whole process. Safe to call from a signal
  // handler: it gives up when the lock is busy.
  void release_to_stdout();

 private:
  const bool echo_child_output_;
  std::mutex mutex_;
  std::string bytes_;
  bool released_ = false;
};

// The calling thread's buffer, or null when nothing is captured.
std::shared_ptr<CaptureBuffer> current_capture();
// Installs `buffer` (null to stop capturing) on the calling thread.
void set_capture(std::shared_ptr<CaptureBuffer> buffer);

// Writes to standard output (1) or standard error (2) through the calling
// thread's capture buffer when there is one.
void write_captured(int fd, std::string_view text);

// The full name of the calling thread for failure reports: the test's name
// on a test thread, "main" on the main thread, "<unnamed>" otherwise.
const std::string& current_thread_name();
void set_current_thread_name(std::string name);

// Makes a test that ends the whole process (std::terminate, abort) write its
// captured output to standard output first. Call once, from the main thread.
void install_process_end_handlers();

}  // namespace vrk::harness
