// The lossy conversion; see vrk/base/utf8.h.
#include "vrk/base/utf8.h"

namespace vrk::base {

std::string lossy_utf8(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string text;
  // A first guess only: a replacement takes three bytes, so one invalid byte can make the text
  // longer than its input.
  text.reserve(bytes.size());
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Step step = utf8_step(data + i, bytes.size() - i);
    if (step.valid) {
      text.append(bytes.substr(i, step.length));
    } else {
      text.append(kReplacement);
    }
    // The step must be at least 1, or the loop would never end.
    i += step.length;
  }
  return text;
}

}  // namespace vrk::base
