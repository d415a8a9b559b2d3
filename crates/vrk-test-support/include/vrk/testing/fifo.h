// A FIFO that a test reads to its end on a thread of its own, for code or a
// program under test that writes into it. One thread owns a FifoReader.
#pragma once

#include <string>
#include <thread>

namespace vrk::testing {

class FifoReader {
 public:
  // Makes a FIFO at `path` (mode 0600) and starts reading it; throws
  // std::runtime_error when either fails. Writers may open it at once: the
  // reader's own end for writing, held until finish(), lets them in and
  // keeps the reader from an end of file before they have written.
  explicit FifoReader(std::string path);
  // Finishes, when finish() was not called.
  ~FifoReader();
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  const std::string& path() const { return path_; }
  // Closes the held end, waits until every writer has closed too, and
  // returns all that was read. Only the first call reads.
  std::string finish();

 private:
  void read_to_end();

  std::string path_;
  int held_ = -1;
  std::thread reader_;
  std::string received_;
};

}  // namespace vrk::testing
