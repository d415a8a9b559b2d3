// Fuzz target for the terminfo reader: each input is a compiled terminal
// description, taken the way the reports take one: parsed, then turned into
// the colour palette, which expands its parameterised strings. Every string
// capability read is expanded as well. Single-threaded, as libFuzzer calls it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "terminfo.h"

namespace {

using namespace vrk::harness;

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "terminfo_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = parse_terminfo(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const TermInfo& info = parsed.value();
  check(!info.names.empty(), "a description without a name entry");
  check(info.color_count() >= 0, "a negative colour count");

  const Palette palette = palette_for(info);
  for (int colour = info.color_count(); colour < 8; ++colour) {
    check(palette.set[colour].empty(), "a palette entry past the colour count");
  }
  for (const auto& [name, cap] : info.strings) {
    (void)expand_capability(cap, {});
    (void)expand_capability(cap, {7, 0, 1});
  }
  return 0;
}
