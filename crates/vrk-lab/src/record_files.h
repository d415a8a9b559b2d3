// Record files read and parsed ahead of the store on threads of their own,
// handed out in the order of the files, so that the store's work and the
// reading overlap. One thread takes the records; the readers are this
// object's own and are joined when it goes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "vrk/record.h"

namespace vrk::lab {

class RecordFiles {
 public:
  // A file's record, the errno of its read, or why the record was refused.
  using Read = std::variant<record::Record, int, record::ReadError>;

  // Starts `threads` readers of `files`, which must outlive this.
  RecordFiles(const std::vector<std::string>& files, std::size_t threads);
  ~RecordFiles();
  RecordFiles(const RecordFiles&) = delete;
  RecordFiles& operator=(const RecordFiles&) = delete;
  RecordFiles(RecordFiles&&) = delete;
  RecordFiles& operator=(RecordFiles&&) = delete;

  // The next file's outcome, waiting until it is read. Called once per file.
  Read next();

 private:
  // How many files past the one taken last may be read.
  static constexpr std::size_t kAhead = 256;

  void read_files();

  const std::vector<std::string>& files_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_: what is read and not yet taken, by file; the next
  // file to read; the next to take; whether to stop.
  std::vector<std::optional<Read>> slots_;
  std::size_t to_read_ = 0;
  std::size_t to_take_ = 0;
  bool stop_ = false;
  std::vector<std::thread> readers_;
};

}  // namespace vrk::lab
