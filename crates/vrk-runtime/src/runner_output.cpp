// Lines and the reproduce line; see vrk/runtime/runner_output.h.
#include "vrk/runtime/runner_output.h"

#include <algorithm>

#include "vrk/base/utf8.h"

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

namespace {

// `text`, valid UTF-8, as one word of a POSIX shell.
std::string quoted_word(std::string_view text) {
  constexpr std::string_view kPlain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
  if (!text.empty() && text.find_first_not_of(kPlain) == std::string_view::npos) return std::string(text);
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace

std::string shell_quote(std::string_view text) {
  if (base::is_utf8(text)) return quoted_word(text);
  // Each report shows bytes that are not UTF-8 as U+FFFD, which a pasted
  // line would pass instead of them: those bytes are written as \xHH escapes
  // in $'...', and the valid runs between them are quoted as always.
  constexpr std::string_view kHex = "0123456789abcdef";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::string word;
  std::size_t valid_from = 0;
  std::size_t at = 0;
  const auto step_at = [&](std::size_t i) { return base::utf8_step(bytes + i, text.size() - i); };
  while (at < text.size()) {
    if (const base::Utf8Step step = step_at(at); step.valid) {
      at += step.length;
      continue;
    }
    if (at > valid_from) word += quoted_word(text.substr(valid_from, at - valid_from));
    word += "$'";
    for (base::Utf8Step step{}; at < text.size() && !(step = step_at(at)).valid;) {
      for (const std::size_t end = at + step.length; at < end; ++at) {
        word.append("\\x").append(1, kHex[bytes[at] >> 4]).append(1, kHex[bytes[at] & 0xf]);
      }
    }
    word += '\'';
    valid_from = at;
  }
  if (valid_from < text.size()) word += quoted_word(text.substr(valid_from));
  return word;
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
