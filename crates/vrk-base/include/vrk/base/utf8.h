// UTF-8: the one validator (fast on the ASCII texts it mostly sees), the
// step that decodes one sequence, and the lossy conversion of captured
// bytes. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace vrk::base {

// Where a byte string stops being UTF-8: `valid_up_to` leading bytes are
// valid; `error_len` is the length of the invalid sequence after them, or
// empty when the string ends inside a sequence that could still be valid.
struct Utf8Fault {
  std::size_t valid_up_to;
  std::optional<std::uint8_t> error_len;
};

// The sequence at the start of a byte string.
struct Utf8Step {
  // valid: the sequence's width (1 to 4). Otherwise the length of its
  // maximal subpart (at least 1): the bytes that one replacement character
  // stands for.
  std::size_t length;
  bool valid;
  // Not valid only because the string ends inside the sequence.
  bool truncated;
};

// Decodes the sequence at `bytes`. Precondition: size > 0. Checked against
// the standard rules: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF.
inline Utf8Step utf8_step(const unsigned char* bytes, std::size_t size) {
  const unsigned char lead = bytes[0];
  if (lead < 0x80) return {1, true, false};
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
    return {1, false, false};
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (k >= size) return {k, false, true};
    const unsigned char next = bytes[k];
    const bool fits = k == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xbf);
    if (!fits) return {k, false, false};
  }
  return {width, true, false};
}

// True when every byte is below 0x80. Checked texts are mostly short
// names, so this reads eight bytes at a time and covers the tail with one
// more, overlapping load instead of a byte loop.
inline bool all_ascii(const unsigned char* bytes, std::size_t size) {
  std::uint64_t seen = 0;
  if (size >= 8) {
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, bytes + i, 8);
      seen |= chunk;
    }
    std::uint64_t tail;
    std::memcpy(&tail, bytes + size - 8, 8);
    seen |= tail;
  } else {
    for (std::size_t i = 0; i < size; ++i) seen |= bytes[i];
  }
  return (seen & 0x8080808080808080u) == 0;
}

// Checks `bytes` against the standard rules. Empty on success.
inline std::optional<Utf8Fault> check_utf8(const unsigned char* bytes, std::size_t size) {
  if (all_ascii(bytes, size)) return std::nullopt;
  std::size_t i = 0;
  while (i < size) {
    // Skip ASCII runs eight bytes at a time.
    while (i + 8 <= size) {
      std::uint64_t chunk;
      std::memcpy(&chunk, bytes + i, 8);
      if (chunk & 0x8080808080808080u) break;
      i += 8;
    }
    if (i >= size) break;
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(bytes + i, size - i);
    if (!step.valid) {
      if (step.truncated) return Utf8Fault{i, std::nullopt};
      return Utf8Fault{i, static_cast<std::uint8_t>(step.length)};
    }
    i += step.length;
  }
  return std::nullopt;
}

inline bool is_utf8(std::string_view text) {
  return !check_utf8(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// `bytes` as text: each maximal invalid subpart becomes one U+FFFD, all else
// is copied.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vrk::base
