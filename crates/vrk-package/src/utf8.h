// UTF-8 validation for the texts of a profile. Pure functions; callable from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace vrk::package::detail {

// Where a byte string stops being UTF-8: `valid_up_to` leading bytes are
// valid; `error_len` is the length of the invalid sequence after them, or
// empty when the string ends inside a sequence that could still be valid.
struct Utf8Fault {
  std::size_t valid_up_to;
  std::optional<std::uint8_t> error_len;
};

// Checks `bytes` against the standard rules: no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF. Empty on success.
inline std::optional<Utf8Fault> check_utf8(const unsigned char* bytes, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    // Operation names are nearly always ASCII: skip eight bytes at a time.
    while (i + 8 <= size) {
      std::uint64_t chunk;
      std::memcpy(&chunk, bytes + i, 8);
      if (chunk & 0x8080808080808080u) break;
      i += 8;
    }
    if (i >= size) break;
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width;
    // The range allowed for the second byte is what excludes overlong forms,
    // surrogates and code points above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      width = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      width = 3;
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      width = 4;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    } else {
      return Utf8Fault{i, 1};
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= size) return Utf8Fault{i, std::nullopt};
      const unsigned char next = bytes[i + k];
      const bool fits = k == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xbf);
      if (!fits) return Utf8Fault{i, static_cast<std::uint8_t>(k)};
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace vrk::package::detail
