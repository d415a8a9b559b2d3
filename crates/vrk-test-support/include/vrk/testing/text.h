// Files and texts as the tests compare them: whole files read and written,
// texts cut into lines, pieces counted. Functions of their arguments and the
// files they name; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vrk::testing {

// The whole content of the file at `path`; throws std::runtime_error naming
// the path and the error when it cannot be read.
std::string file_text(const std::string& path);

// Writes `bytes` to the file at `path`, created or emptied first; throws
// std::runtime_error naming the path and the error when that fails.
void write_file(const std::string& path, std::string_view bytes);

// The lines of `text` without their line feeds. A final line feed ends the
// last line rather than starting an empty one.
std::vector<std::string> lines_of(std::string_view text);

// How many times `piece`, which must not be empty, occurs in `text`, counted
// from left to right without overlaps.
int occurrences(std::string_view text, std::string_view piece);

}  // namespace vrk::testing
