// Capture buffers and the print facility. A test that ends the process would
// otherwise take its captured output with it, so terminate and SIGABRT hand
// the ending thread's buffer to standard output first.
#include "capture.h"

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <system_error>
#include <thread>

#include "failure.h"
#include "vrk/base/file.h"
#include "vrk/harness.h"

namespace vrk::harness {

namespace {

thread_local std::shared_ptr<CaptureBuffer> tls_capture;
// A raw copy for the signal handler, which must not touch shared_ptr counts.
thread_local CaptureBuffer* tls_capture_raw = nullptr;
thread_local std::string tls_thread_name;
thread_local bool tls_thread_named = false;

std::terminate_handler previous_terminate = nullptr;

void on_terminate() {
  if (CaptureBuffer* buffer = tls_capture_raw) buffer->release_to_stdout();
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

void on_abort(int signo) {
  if (CaptureBuffer* buffer = tls_capture_raw) buffer->release_to_stdout();
  signal(signo, SIG_DFL);
  raise(signo);
}

}  // namespace

bool CaptureBuffer::append(std::string_view text) {
  const std::scoped_lock lock(mutex_);
  if (released_) return false;
  bytes_.append(text);
  return true;
}

std::string CaptureBuffer::take() {
  const std::scoped_lock lock(mutex_);
  return std::exchange(bytes_, {});
}

std::string CaptureBuffer::contents() {
  const std::scoped_lock lock(mutex_);
  return bytes_;
}

std::size_t CaptureBuffer::size() {
  const std::scoped_lock lock(mutex_);
  return bytes_.size();
}

void CaptureBuffer::release_to_stdout() {
  if (!mutex_.try_lock()) return;
  if (!released_) {
    released_ = true;
    base::write_all(1, bytes_);
  }
  mutex_.unlock();
}

std::shared_ptr<CaptureBuffer> current_capture() { return tls_capture; }

void set_capture(std::shared_ptr<CaptureBuffer> buffer) {
  tls_capture_raw = buffer.get();
  tls_capture = std::move(buffer);
}

void write_captured(int fd, std::string_view text) {
  if (tls_capture != nullptr && tls_capture->append(text)) return;
  // The print facility has no way to report a failed write; like a
  // terminal's own print it drops what it cannot write.
  base::write_all(fd, text);
}

const std::string& current_thread_name() {
  if (!tls_thread_named) {
    tls_thread_name = gettid() == getpid() ? "main" : "<unnamed>";
    tls_thread_named = true;
  }
  return tls_thread_name;
}

void set_current_thread_name(std::string name) {
  tls_thread_name = std::move(name);
  tls_thread_named = true;
}

void install_process_end_handlers() {
  previous_terminate = std::set_terminate(on_terminate);
  struct sigaction action {};
  action.sa_handler = on_abort;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGABRT, &action, nullptr);
}

void print(std::string_view text) { write_captured(1, text); }

void eprint(std::string_view text) { write_captured(2, text); }

void child_output(std::string_view bytes) {
  const bool captured = tls_capture != nullptr && tls_capture->append(bytes);
  // One write for the whole call, so that lines of tests running at once
  // do not interleave within a call.
  if (!captured || tls_capture->echo_child_output()) base::write_all(2, bytes);
}

std::thread spawn(std::function<void()> body, std::source_location where) {
  auto helper = [capture = current_capture(), backtraces = backtraces_enabled(), body = std::move(body), where] {
    set_capture(capture);
    set_backtraces_enabled(backtraces);
    try {
      body();
    } catch (...) {
      // A failure on a helper thread cannot be handed back through
      // std::thread, so it ends the process as any escaped exception does:
      // the test's output goes to standard output first, the report after
      // it to standard error.
      if (capture != nullptr) capture->release_to_stdout();
      write_failure_report(catch_current(), Location::from(where));
      throw;
    }
    set_capture(nullptr);
  };
  try {
    return std::thread(std::move(helper));
  } catch (const std::system_error& error) {
    // The system gives no more threads (or memory for their stacks): the
    // calling test fails, as for any other failure of it.
    fail("failed to spawn thread: " + IoError::from_errno(error.code().value()).description, where);
  }
}

}  // namespace vrk::harness
