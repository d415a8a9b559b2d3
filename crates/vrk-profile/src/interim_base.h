// Temporary stand-ins for the few functions of the shared base library that
// vrk-profile uses, with the base library's names and signatures, until that
// library is available; then this file goes and vrk_base is linked instead.
// Pure functions and per-object state; callable from any thread.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrk/result.h"

extern char** environ;

namespace vrk::base {

namespace interim {
inline constexpr char kHex[] = "0123456789abcdef";
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
inline bool forbidden_in_xml(unsigned char c) {
  return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}
}  // namespace interim

// JSON string body without the quotes.
inline std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case 0x0c: out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += interim::kHex[c >> 4];
          out += interim::kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

// Element character data: &, < and > escaped, bytes XML forbids as U+FFFD.
inline std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default:
        if (interim::forbidden_in_xml(static_cast<unsigned char>(ch))) {
          out += interim::kReplacement;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

enum class InvalidUtf8 { Keep, HexEscape };

// In double quotes with \" \\ \n \r \t \0, other controls and 0x7F as \u{x}.
// Only the Keep policy is needed here.
inline std::string debug_quoted(std::string_view text, InvalidUtf8 = InvalidUtf8::Keep) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += interim::kHex[c >> 4];
          out += interim::kHex[c & 0xf];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

inline const char* error_kind(int code) {
  switch (code) {
    case EPERM:
    case EACCES: return "PermissionDenied";
    case ENOENT: return "NotFound";
    case EEXIST: return "AlreadyExists";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    case ENAMETOOLONG: return "InvalidFilename";
    case ELOOP: return "FilesystemLoop";
    default: return "Uncategorized";
  }
}

// Os { code: 2, kind: NotFound, message: "No such file or directory" }
inline std::string os_error_text(int code) {
  return "Os { code: " + std::to_string(code) + ", kind: " + error_kind(code) +
         ", message: " + debug_quoted(std::strerror(code)) + " }";
}

// 0 or errno; retries EINTR and short writes.
inline int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// A new temporary file beside `path` that becomes `path` only on commit();
// removed when destroyed uncommitted.
class AtomicFile {
 public:
  static Result<AtomicFile, int> create(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    static unsigned counter = 0;
    for (unsigned attempt = 0;; ++attempt) {
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      std::string temporary = folder + "." + base + "." + std::to_string(::getpid()) + "." +
                              std::to_string((static_cast<std::uint64_t>(now) ^ ++counter) % 1000000007) +
                              ".tmp";
      const int fd =
          ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd >= 0) return AtomicFile(fd, path, std::move(temporary));
      if (errno != EEXIST || attempt >= 100) return vrk::err(errno);
    }
  }

  AtomicFile(AtomicFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        path_(std::move(other.path_)),
        temporary_(std::move(other.temporary_)) {}
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(temporary_.c_str());
    }
  }

  // 0 or errno; retries EINTR and short writes.
  int write(std::string_view text) { return write_all(fd_, text); }

  // 0 or errno; the temporary is gone either way.
  int commit() {
    const int fd = std::exchange(fd_, -1);
    int error = ::close(fd) == 0 ? 0 : errno;
    if (error == 0 && ::rename(temporary_.c_str(), path_.c_str()) != 0) error = errno;
    if (error != 0) ::unlink(temporary_.c_str());
    return error;
  }

 private:
  AtomicFile(int fd, std::string path, std::string temporary)
      : fd_(fd), path_(std::move(path)), temporary_(std::move(temporary)) {}

  int fd_;
  std::string path_;
  std::string temporary_;
};

// Starts `argv[0]` with `argv` and the current environment, standard output
// and error to the named files (empty: inherited), and waits for it.
// Returns the raw wait status, or errno when it cannot be started.
inline Result<int, int> run_process(const std::vector<std::string>& argv,
                                    const std::string& stdout_path = {},
                                    const std::string& stderr_path = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stdout_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return vrk::err(rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return vrk::err(errno);
  }
  return status;
}

}  // namespace vrk::base
