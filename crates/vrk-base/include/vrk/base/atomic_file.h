// A file that appears whole or not at all: written into a new temporary
// file in the destination's folder and renamed over the destination on
// commit, so a reader never sees it half-written and a symbolic link at the
// destination is replaced rather than followed. Move-only; one thread at a
// time.
#pragma once

#include <string>
#include <string_view>

#include "vrk/base/fd.h"
#include "vrk/result.h"

namespace vrk::base {

class AtomicFile {
 public:
  // Opens a new temporary file beside `path` (O_CREAT | O_EXCL | O_CLOEXEC |
  // O_NOFOLLOW, `mode` less the process's umask). The errno of the failing
  // open otherwise.
  static Result<AtomicFile, int> create(const std::string& path, unsigned mode = 0666);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Removes the temporary unless it was committed.
  ~AtomicFile();

  // Appends `text` to the temporary: 0, or the errno of the failing write
  // (EBADF once the temporary is closed). After a failed write or close,
  // commit() refuses with that error.
  int write(std::string_view text);
  // Closes the temporary, which reports the write errors a file system can
  // only report then: 0 or errno. commit() does it when not done already.
  int close();
  // Closes the temporary and renames it over the destination: 0 or errno.
  // On failure the temporary is removed and the destination left as it was.
  int commit();

  const std::string& path() const { return path_; }
  // The temporary's path, for error texts.
  const std::string& temporary_path() const { return temporary_; }

 private:
  AtomicFile(std::string path, std::string temporary, UniqueFd fd);
  void discard();

  std::string path_;
  std::string temporary_;  // empty once committed or discarded
  UniqueFd fd_;
  int failure_ = 0;  // the first write or close error
};

}  // namespace vrk::base
