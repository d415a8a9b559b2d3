// Lines and the reproduce line; see vrk/runtime/runner_output.h.
#include "vrk/runtime/runner_output.h"

#include <algorithm>

namespace vrk::e2e {
// Hands on everything up to the last newline in one sink call, so a call can carry several lines.
// The tail waits in partial_ for more bytes or for finish(). With "x" held, feeding "ab\ncd" sinks
// "xab\n" and keeps "cd".
void LineSplitter::feed(std::string_view bytes) {
  const std::size_t last = bytes.rfind('\n');
  if (last == std::string_view::npos) {
    partial_.append(bytes);
    return;
  }
  if (partial_.empty()) {
    sink_(bytes.substr(0, last + 1));
  } else {
    partial_.append(bytes.substr(0, last + 1));
    sink_(partial_);
    partial_.clear();
  }
  partial_.append(bytes.substr(last + 1));
}

void LineSplitter::finish() {
  if (partial_.empty()) return;
  sink_(partial_);
  partial_.clear();
}

std::string shell_quote(std::string_view text) {
  constexpr std::string_view kPlain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
  // Empty text must take the quoted path: it becomes '', while a bare empty string would vanish as
  // a shell word.
  if (!text.empty() && text.find_first_not_of(kPlain) == std::string_view::npos) return std::string(text);
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // A quote cannot be escaped inside single quotes, so this closes the string, adds an escaped
      // quote and reopens it: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string reproduce_line(std::span<const std::pair<std::string, std::string>> inherited,
                           std::span<const EnvPair> environment, std::string_view path) {
  std::string line = "reproduce:";
  for (const auto& [name, value] : inherited) {
    // An inherited name that the launch also sets is skipped, so the line shows just the launch's
    // value for it.
    const bool replaced =
        std::any_of(environment.begin(), environment.end(), [&](const EnvPair& pair) { return pair.name == name; });
    if (!replaced) line.append(" ").append(name).append("=").append(shell_quote(value));
  }
  for (const EnvPair& pair : environment)
    line.append(" ").append(pair.name).append("=").append(shell_quote(pair.value));
  line.append(" ").append(shell_quote(path)).append("\n");
  return line;
}

}  // namespace vrk::e2e
