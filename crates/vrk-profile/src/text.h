// Small text helpers shared by the writers: numbers, aligned tables, and
// the buffer that hands a long document to a sink in chunks. Pure functions
// and single-owner objects; callable from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vrk/profile.h"

namespace vrk::profile::detail {

// "00" to "99", for writing numbers two digits at a time.
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline std::string fixed(double value, int decimals) {
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, end.ptr);
}

// "0000" to "9999", and four bytes more, for writing numbers four digits
// at a time.
inline constexpr auto kDigitQuads = [] {
  std::array<char, 4 * 10000 + 4> quads{};
  for (std::size_t value = 0; value < 10000; ++value) {
    quads[4 * value] = static_cast<char>('0' + value / 1000);
    quads[4 * value + 1] = static_cast<char>('0' + value / 100 % 10);
    quads[4 * value + 2] = static_cast<char>('0' + value / 10 % 10);
    quads[4 * value + 3] = static_cast<char>('0' + value % 10);
  }
  return quads;
}();

// Writes `value` in decimal at `at`, which has room for 20 digits; returns
// the end. The writers' numbers are mostly a few digits long: those are
// written two at a time from a table, without dividing to count them first.
inline char* write_decimal(char* at, std::uint64_t value) {
  const auto pair = [](char* to, std::uint64_t two) { std::memcpy(to, &kDigitPairs[2 * two], 2); };
  if (value < 100) {
    if (value < 10) {
      *at = static_cast<char>('0' + value);
      return at + 1;
    }
    pair(at, value);
    return at + 2;
  }
  if (value < 10000) {
    if (value < 1000) {
      *at = static_cast<char>('0' + value / 100);
      pair(at + 1, value % 100);
      return at + 3;
    }
    pair(at, value / 100);
    pair(at + 2, value % 100);
    return at + 4;
  }
  if (value < 1000000) {
    const std::uint64_t high = value / 10000;
    char* end = high < 10 ? (*at = static_cast<char>('0' + high), at + 1) : (pair(at, high), at + 2);
    pair(end, value / 100 % 100);
    pair(end + 2, value % 100);
    return end + 4;
  }
  if (value < 100000000) {
    // Cycles of a long run: two groups of four digits from a table, the
    // high one without its leading zeros (its four bytes copied whole from
    // where they start, the room past the end overwritten next).
    const std::uint64_t high = value / 10000;
    const std::size_t length = high < 1000 ? (high < 100 ? 2 : 3) : 4;
    std::memcpy(at, &kDigitQuads[4 * high + 4 - length], 4);
    std::memcpy(at + length, &kDigitQuads[4 * (value % 10000)], 4);
    return at + length + 4;
  }
  return std::to_chars(at, at + 20, value).ptr;
}

// Copies `text` to `at`; returns the end. A literal's size is known to the
// compiler, which then copies it without a call.
template <std::size_t N>
char* put(char* at, const char (&text)[N]) {
  std::memcpy(at, text, N - 1);
  return at + (N - 1);
}
template <std::size_t N>
char* put(char* at, const std::array<char, N>& text) {
  std::memcpy(at, text.data(), N);
  return at + N;
}
inline char* put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// a == b, compared without a call for texts of 8 to 32 bytes, the length
// most operation names have: as four words, the first, the last and two
// between, which overlap when the text is shorter.
inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t size = a.size();
  if (size != b.size()) return false;
  if (size < 8 || size > 32) return a == b;
  const auto word = [](const char* at) {
    std::uint64_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
  };
  const std::size_t last = size - 8;
  const std::size_t second = std::min<std::size_t>(8, last);
  const std::size_t third = std::min<std::size_t>(16, last);
  const char* x = a.data();
  const char* y = b.data();
  return ((word(x) ^ word(y)) | (word(x + second) ^ word(y + second)) | (word(x + third) ^ word(y + third)) |
          (word(x + last) ^ word(y + last))) == 0;
}

// Appends `value` in decimal.
inline void append_number(std::string& out, std::uint64_t value) {
  char buffer[20];
  out.append(buffer, write_decimal(buffer, value));
}

// Rows of cells written as columns two blanks apart, each row indented by
// two blanks: the first column left-aligned, the others right-aligned.
// Widths count bytes, which is exact for the ASCII the tables mostly hold.
inline std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line = "  ";
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c > 0) line += "  ";
      const std::string pad(widths[c] - row[c].size(), ' ');
      line += c == 0 ? row[c] + pad : pad + row[c];
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// Collects a writer's output in one reused buffer and hands it to `sink` a
// chunk at a time, so that a document of any size costs one small buffer.
// Once the sink fails nothing more is written, and error() is its errno.
class ChunkWriter {
 public:
  // Each write to a file costs the kernel something besides its bytes, and
  // each page of the buffer touched for the first time costs a fault:
  // 128 KiB halves the writes of 64 KiB and still fits, after a card-sized
  // summary, in the memory the read of a GEMM profile gave back (see
  // main). A smaller document touches only what it fills.
  static constexpr std::size_t kChunk = std::size_t{128} * 1024;
  // More than any one piece of the writers needs besides its names.
  static constexpr std::size_t kRoom = 512;

  // Hands over `chunk` bytes at a time. The buffer is left uninitialised:
  // its pages are first touched by the text written into them.
  explicit ChunkWriter(const Sink& sink, std::size_t chunk = kChunk)
      : sink_(sink),
        chunk_(chunk),
        buffer_(std::make_unique_for_overwrite<char[]>(chunk + kRoom)),
        size_(chunk + kRoom),
        at_(buffer_.get()) {}

  // Makes room for `size` more bytes; false when the sink failed.
  bool reserve(std::size_t size) {
    if (error_ != 0) return false;
    if (used() + size > size_) {
      flush();
      if (size > size_) {
        buffer_ = std::make_unique_for_overwrite<char[]>(size);
        size_ = size;
        at_ = buffer_.get();
      }
    }
    return error_ == 0;
  }
  // Hands over what is buffered once a chunk is full.
  void maybe_flush() {
    if (used() >= chunk_) flush();
  }
  void flush() {
    if (error_ == 0 && used() != 0) error_ = sink_(std::string_view(buffer_.get(), used()));
    at_ = buffer_.get();
  }
  int error() const { return error_; }

  // `text` with room made for it; false when the sink failed.
  bool append(std::string_view text) {
    if (!reserve(text.size())) return false;
    this->text(text);
    maybe_flush();
    return true;
  }

  // Unchecked appends: reserve() first.
  void text(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void number(std::uint64_t value) { at_ = write_decimal(at_, value); }
  // `write` is given where to write and returns where it stopped.
  template <class Write>
  void write(const Write& write) {
    at_ = write(at_);
  }

 private:
  std::size_t used() const { return static_cast<std::size_t>(at_ - buffer_.get()); }

  const Sink& sink_;
  std::size_t chunk_;
  std::unique_ptr<char[]> buffer_;
  std::size_t size_;
  char* at_;
  int error_ = 0;
};

// A tile's name as the viewers show it, "tile L (physical P)", or "tile -
// (physical P)" for a tile the topology does not name.
inline void write_tile_name(ChunkWriter& out, const TileNames& names, std::uint32_t physical) {
  out.text("tile ");
  if (const auto logical = names.logical(physical)) {
    out.number(*logical);
  } else {
    out.text("-");
  }
  out.text(" (physical ");
  out.number(physical);
  out.text(")");
}

}  // namespace vrk::profile::detail
