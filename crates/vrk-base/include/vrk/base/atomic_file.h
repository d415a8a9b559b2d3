// A file that appears whole or not at all: written into a new temporary
// file in the destination's folder and renamed over the destination on
// commit, so a reader never sees it half-written. A destination that is not
// a file to replace (a device, a FIFO, a socket: /dev/null, /dev/stdout on
// a pipe) is written in place instead, and a symbolic link to a file is
// kept, the file it leads to replaced. Move-only; one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "vrk/base/fd.h"
#include "vrk/base/file.h"
#include "vrk/result.h"

namespace vrk::base {

class AtomicFile {
 public:
  // What a symbolic link at the destination gets.
  enum class Links {
    // The file it leads to (through any chain of links, to a name that
    // need not exist yet) is the destination; the link stays.
    Followed,
    // The link itself is replaced: for a destination in a folder that
    // others may write, where a planted link must not redirect the file.
    Replaced,
  };

  // Opens a new temporary file beside the destination (O_CREAT | O_EXCL |
  // O_CLOEXEC | O_NOFOLLOW, `mode` less the process's umask); or, when the
  // destination exists and is neither a regular file nor a folder, opens it
  // for writing as it is (O_WRONLY | O_NOCTTY, no temporary; a FIFO waits
  // for its reader). A folder at the destination makes commit() fail. The
  // errno of the failing call otherwise. With `give_up`, the open and the
  // writes of a destination written in place wait through open_patiently
  // and write_all (vrk/base/file.h), which it can cut short (ECANCELED).
  static Result<AtomicFile, int> create(const std::string& path, unsigned mode = 0666, Links links = Links::Followed,
                                        GiveUp give_up = {});

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Removes the temporary unless it was committed; closes a destination
  // written in place.
  ~AtomicFile();

  // Appends `text`: 0, or the errno of the failing write (EBADF once
  // closed). After a failed write or close, commit() refuses with that
  // error.
  int write(std::string_view text);
  // Closes the file, which reports the write errors a file system can only
  // report then: 0 or errno. commit() does it when not done already.
  int close();
  // Closes the temporary and renames it over the destination: 0 or errno.
  // On failure the temporary is removed and the destination left as it was.
  // A destination written in place is only closed: what was written stays.
  int commit();

  const std::string& path() const { return path_; }
  // Where the text goes, for error texts: the temporary's path, or the
  // destination's when it is written in place.
  const std::string& temporary_path() const { return in_place_ ? path_ : temporary_; }
  // Whether the destination is written in place, without a temporary.
  bool in_place() const { return in_place_; }

 private:
  AtomicFile(std::string path, std::string target, std::string temporary, UniqueFd fd, bool in_place, GiveUp give_up);
  void discard();

  std::string path_;
  std::string target_;     // what the temporary replaces: `path_`, or where its links lead
  std::string temporary_;  // empty once committed or discarded, and when in place
  UniqueFd fd_;
  bool in_place_ = false;
  bool pending_ = true;  // neither committed nor discarded
  int failure_ = 0;      // the first write or close error
  GiveUp give_up_;       // for a destination written in place
};

}  // namespace vrk::base
