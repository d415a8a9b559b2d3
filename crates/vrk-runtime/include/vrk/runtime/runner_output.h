// What a launch makes of a runner's output: its captured streams cut into
// whole lines, and the line that reproduces the launch in a shell. Pure;
// a splitter is used by one thread.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vrk/runtime/launch.h"

namespace vrk::e2e {

// Cuts the bytes of one stream into whole lines for `sink`: feed() hands over
// the lines it completed (those that arrived together in one call), finish()
// a last piece without a newline.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}
  void feed(std::string_view bytes);
  void finish();

 private:
  std::function<void(std::string_view)> sink_;
  std::string partial_;
};

// `text` as one word of a POSIX shell: as it is when it holds only letters,
// digits and "_@%+=:,./-", otherwise in single quotes, a quote inside written
// '\''; the empty text is ''. Bytes that are not UTF-8 (which every report
// would show as U+FFFD) are written as $'\xff', one \xHH per byte, between
// the valid runs quoted as above, so the word stays text and still gives the
// same bytes in bash, zsh or ksh: "a\xffb" is a$'\xff'b.
std::string shell_quote(std::string_view text);

// "reproduce: VAR=value ... <path>\n": the variables the runner inherited
// that may steer it (`inherited`, less those a pair replaces), then those
// added for the launch, and the runner's path, quoted for a shell, so that
// pasting the rest of the line alone into a shell starts the runner as the
// suite did.
std::string reproduce_line(std::span<const std::pair<std::string, std::string>> inherited,
                           std::span<const EnvPair> environment, std::string_view path);

}  // namespace vrk::e2e
