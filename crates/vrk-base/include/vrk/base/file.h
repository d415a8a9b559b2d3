// Whole-file reads, complete writes (also to a FIFO that may never be read,
// with a way to give up) and splitting of texts. Any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vrk/result.h"

namespace vrk::base {

// The whole content of the file at `path`, read to its end (files under
// /proc, which report no size, included); the errno of the failing call
// otherwise.
Result<std::string, int> read_file(const std::string& path);

// Writes all of `text` to `fd`, retrying on interruption and after short
// writes. 0, or the errno of the failing write.
int write_all(int fd, std::string_view text);

// Asked about every 50 ms while an open or a write waits on a FIFO or a
// device (for a reader to open it, for room to write), with the moment the
// wait began or last got bytes through: true gives the call up, which then
// fails with ECANCELED. Called on the waiting thread.
using GiveUp = std::function<bool(std::chrono::steady_clock::time_point since)>;

// open(path, flags, mode), retried on interruption, that `give_up` can cut
// short. A FIFO is opened by the same blocking open on a thread of its own,
// so that its reader meets the open it always met, while the caller waits
// and asks `give_up` (with no thread to be had, the caller opens it itself
// and waits as long as it takes); a given-up open that ends later closes
// what it opened. With `give_up`, a FIFO, device or socket comes back in
// non-blocking mode, for write_all with the same `give_up`; without it, this
// is the plain open. The descriptor, or -1 with errno set.
int open_patiently(const std::string& path, int flags, unsigned mode, const GiveUp& give_up);

// write_all for a descriptor that may be non-blocking: where it has no room,
// waits for some (poll), asking `give_up` (may be empty: no limit). 0, the
// errno of the failing write, or ECANCELED.
int write_all(int fd, std::string_view text, const GiveUp& give_up);

// The pieces of `text` between separators: n separators give n + 1 pieces,
// so an empty text gives one empty piece. The pieces point into `text`.
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace vrk::base
