// Small text helpers shared by the writers: numbers, aligned tables, and
// the buffer that hands a long document to a sink in chunks. Pure functions
// and single-owner objects; callable from any thread.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vrk/profile.h"

namespace vrk::profile::detail {

inline std::string fixed(double value, int decimals) {
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, end.ptr);
}

// Appends `value` in decimal.
inline void append_number(std::string& out, std::uint64_t value) {
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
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
  // Small enough that the buffer costs few first touches of fresh pages,
  // large enough that the writes stay few.
  static constexpr std::size_t kChunk = std::size_t{64} * 1024;
  // More than any one piece of the writers needs besides its names.
  static constexpr std::size_t kRoom = 512;

  explicit ChunkWriter(const Sink& sink) : sink_(sink), buffer_(kChunk + kRoom), at_(buffer_.data()) {}

  // Makes room for `size` more bytes; false when the sink failed.
  bool reserve(std::size_t size) {
    if (error_ != 0) return false;
    if (static_cast<std::size_t>(at_ - buffer_.data()) + size > buffer_.size()) {
      flush();
      if (size > buffer_.size()) {
        buffer_.resize(size);
        at_ = buffer_.data();
      }
    }
    return error_ == 0;
  }
  // Hands over what is buffered once a chunk is full.
  void maybe_flush() {
    if (static_cast<std::size_t>(at_ - buffer_.data()) >= kChunk) flush();
  }
  void flush() {
    if (error_ == 0 && at_ != buffer_.data()) {
      error_ = sink_(std::string_view(buffer_.data(), static_cast<std::size_t>(at_ - buffer_.data())));
    }
    at_ = buffer_.data();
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
  void number(std::uint64_t value) { at_ = std::to_chars(at_, at_ + 24, value).ptr; }
  // `write` is given where to write and returns where it stopped.
  template <class Write>
  void write(const Write& write) {
    at_ = write(at_);
  }

 private:
  const Sink& sink_;
  std::vector<char> buffer_;
  char* at_;
  int error_ = 0;
};

}  // namespace vrk::profile::detail
