// Whole-file reads, complete writes and splitting of texts. Any thread.
#pragma once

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

// The pieces of `text` between separators: n separators give n + 1 pieces,
// so an empty text gives one empty piece. The pieces point into `text`.
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace vrk::base
