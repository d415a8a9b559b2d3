// Report output and the one place errno becomes an IoError.
#include <string>

#include "report.h"
#include "vrk/base/file.h"
#include "vrk/base/os_error.h"

namespace vrk::harness {

IoError IoError::from_errno(int code) {
  return IoError{code, base::errno_message(code) + " (os error " + std::to_string(code) + ")"};
}

Output::Output(int fd, std::optional<Palette> palette) : fd_(fd), palette_(std::move(palette)) {}

Output::Output(std::string* sink, std::optional<Palette> palette) : sink_(sink), palette_(std::move(palette)) {}

void Output::write_colored(std::string_view text, Color color) {
  const std::string* sequence = palette_ ? &palette_->set[static_cast<int>(color)] : nullptr;
  if (sequence == nullptr || sequence->empty()) {
    write(text);
    return;
  }
  buffer_ += *sequence;
  buffer_.append(text);
  buffer_ += palette_->reset;
}

IoResult Output::flush() {
  if (sink_ != nullptr) {
    sink_->append(buffer_);
    buffer_.clear();
    return {};
  }
  const int code = base::write_all(fd_, buffer_);
  // What could not be written is dropped: the run ends on the error anyway.
  buffer_.clear();
  if (code != 0) return vrk::err(IoError::from_errno(code));
  return {};
}

}  // namespace vrk::harness
