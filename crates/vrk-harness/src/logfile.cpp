// The plain log file written next to any report: one line per test result
// or listed entry, written straight through. Used on the harness's main
// thread only.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "report.h"
#include "vrk/base/file.h"

namespace vrk::harness {
namespace {

std::string result_text(const CompletedTest& test) {
  const TestResult& result = test.result;
  switch (result.kind) {
    case TestResult::Kind::Ok: return "ok";
    case TestResult::Kind::Failed: return "failed";
    case TestResult::Kind::FailedWithMessage: return "failed: " + result.message;
    case TestResult::Kind::Ignored:
      if (test.entry->ignore_message) return "ignored: " + std::string(*test.entry->ignore_message);
      return "ignored";
    case TestResult::Kind::NotRun: return "ignored: " + result.message;
    case TestResult::Kind::Bench: return bench_summary(result.bench);
    case TestResult::Kind::TimeLimitExceeded: return "failed (time limit exceeded)";
  }
  return "failed";
}

}  // namespace

Result<LogFile, IoError> LogFile::create(const std::string& path, base::GiveUp give_up) {
  // 0666 lets the process's permission mask decide, as for any new file.
  const int fd = base::open_patiently(path, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666, give_up);
  if (fd < 0) return vrk::err(IoError::from_errno(errno));
  return LogFile(base::UniqueFd(fd), std::move(give_up));
}

IoResult LogFile::write_line(std::string_view line) {
  if (given_up_) return {};
  const int code = base::write_all(fd_.get(), line, give_up_);
  if (code == ECANCELED && give_up_) {
    given_up_ = true;
    return {};
  }
  if (code != 0) return vrk::err(IoError::from_errno(code));
  return {};
}

IoResult LogFile::write_result(const CompletedTest& test) {
  std::string line = result_text(test) + " " + std::string(test.entry->name);
  if (test.exec_time) line += " <" + format_seconds(*test.exec_time, 3) + ">";
  line += "\n";
  return write_line(line);
}

IoResult LogFile::write_listed(const TestEntry& entry) {
  return write_line(std::string(entry.bench != nullptr ? "benchmark" : "test") + " " + std::string(entry.name) + "\n");
}

}  // namespace vrk::harness
