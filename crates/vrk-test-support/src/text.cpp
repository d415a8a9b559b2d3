// Files and texts for the tests; see vrk/testing/text.h.
#include "vrk/testing/text.h"

#include <fcntl.h>

#include <cerrno>
#include <stdexcept>

#include "vrk/base/fd.h"
#include "vrk/base/file.h"
#include "vrk/base/os_error.h"

namespace vrk::testing {

// Moves whole files in and out of strings and takes text apart for checks. File errors become
// std::runtime_error naming the step, the path and the system's reason, so callers test no return
// values. The text helpers touch no files.
std::string file_text(const std::string& path) {
  auto text = base::read_file(path);
  if (!text) throw std::runtime_error("read " + path + ": " + base::os_error_text(text.error()));
  return std::move(*text);
}

void write_file(const std::string& path, std::string_view bytes) {
  base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) throw std::runtime_error("create " + path + ": " + base::os_error_text(errno));
  int error = base::write_all(fd.get(), bytes);
  // The close runs even after a failed write, but its error counts only when the write had none.
  if (const int closed = fd.close(); error == 0) error = closed;
  if (error != 0) throw std::runtime_error("write " + path + ": " + base::os_error_text(error));
}

std::vector<std::string> lines_of(std::string_view text) {
  if (text.empty()) return {};
  // Drops one final newline, so "a\nb\n" gives two lines, not three.
  if (text.ends_with('\n')) text.remove_suffix(1);
  const std::vector<std::string_view> pieces = base::split(text, '\n');
  return std::vector<std::string>(pieces.begin(), pieces.end());
}

int occurrences(std::string_view text, std::string_view piece) {
  // An empty piece would match at the same place forever in the loop below.
  if (piece.empty()) throw std::invalid_argument("occurrences of an empty piece");
  int count = 0;
  // Resumes past the whole match, so overlaps do not count: "aa" occurs once in "aaa".
  for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size())) ++count;
  return count;
}

}  // namespace vrk::testing
