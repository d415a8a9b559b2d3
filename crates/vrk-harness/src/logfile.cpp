// The log file. Written on the harness's main thread only.
#include <unistd.h>

#include "report.h"

namespace vrk::harness {

Result<std::unique_ptr<LogFile>, IoError> LogFile::create(const std::string&) { return std::unique_ptr<LogFile>(new LogFile(-1)); }
LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}
IoResult LogFile::write_result(const CompletedTest&) { return {}; }
IoResult LogFile::write_listed(const TestEntry&) { return {}; }

}  // namespace vrk::harness
