// Record files read ahead; see record_files.h.
#include "record_files.h"

#include "vrk/base/file.h"

namespace vrk::lab {

// Reader threads claim file indexes from one shared counter, read and parse outside the lock, and
// put each outcome in that file's own slot. next() empties the slots in index order, whichever
// reader finishes first. One condition variable serves both sides: a filled slot wakes the taker,
// and a taken one lets the readers go further.
RecordFiles::RecordFiles(const std::vector<std::string>& files, std::size_t threads)
    : files_(files), slots_(files.size()) {
  for (std::size_t i = 0; i < threads; ++i) readers_.emplace_back([this] { read_files(); });
}

RecordFiles::~RecordFiles() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (std::thread& reader : readers_) reader.join();
}

void RecordFiles::read_files() {
  while (true) {
    std::size_t index = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // With kAhead at 256 and nothing taken, indexes 0 to 255 may be claimed; 256 waits until
      // next() takes file 0.
      changed_.wait(lock, [&] { return stop_ || to_read_ == files_.size() || to_read_ < to_take_ + kAhead; });
      if (stop_ || to_read_ == files_.size()) return;
      index = to_read_++;
    }
    Read read = 0;
    const auto text = base::read_file(files_[index]);
    if (!text) {
      read = text.error();
    } else if (auto record = record::read_record(*text)) {
      read = std::move(*record);
    } else {
      read = std::move(record.error());
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      slots_[index] = std::move(read);
    }
    changed_.notify_all();
  }
}

RecordFiles::Read RecordFiles::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return slots_[to_take_].has_value(); });
  Read read = std::move(*slots_[to_take_]);
  slots_[to_take_].reset();
  ++to_take_;
  lock.unlock();
  changed_.notify_all();
  return read;
}

}  // namespace vrk::lab
