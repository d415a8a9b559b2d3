// errno to text; see vrk/base/os_error.h.
#include "vrk/base/os_error.h"

#include <cerrno>
#include <cstring>

#include "vrk/base/escape.h"

namespace vrk::base {

// Maps errno values to fixed kind names and joins code, kind and system message into one line of
// text; a code with no name of its own becomes Uncategorized but keeps its number and message in
// that line.
const char* error_kind(int code) {
  switch (code) {
    case EPERM:
    case EACCES: return "PermissionDenied";
    case ENOENT: return "NotFound";
    case E2BIG: return "ArgumentListTooLong";
    case EAGAIN: return "WouldBlock";
    case ENOMEM: return "OutOfMemory";
    case ENOTDIR: return "NotADirectory";
    case ETXTBSY: return "ExecutableFileBusy";
    case ENAMETOOLONG: return "InvalidFilename";
    case ELOOP: return "FilesystemLoop";
    default: return "Uncategorized";
  }
}

std::string errno_message(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be `buffer`.
  return strerror_r(code, buffer, sizeof buffer);
}

std::string os_error_text(int code) {
  std::string text = "Os { code: ";
  text += std::to_string(code);
  text += ", kind: ";
  text += error_kind(code);
  text += ", message: ";
  // Quotes, backslashes and control characters are escaped, so the message cannot end its quoted
  // field early.
  text += debug_quoted(errno_message(code), InvalidUtf8::HexEscape);
  text += " }";
  return text;
}

}  // namespace vrk::base
