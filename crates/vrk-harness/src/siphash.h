// SipHash-1-3 (one compression round, three finalization rounds) over a byte
// stream, as the test shuffle needs it. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace vrk::harness {

// Streaming SipHash with `c` compression and `d` finalization rounds. Feeding
// bytes in pieces gives the same digest as feeding their concatenation.
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1, int c_rounds = 1, int d_rounds = 3);
  void write(std::string_view bytes);
  void write_u64(std::uint64_t value);  // little-endian
  void write_u8(std::uint8_t value);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // bytes not yet compressed, little-endian
  unsigned tail_len_ = 0;     // number of them, below 8
  std::uint64_t length_ = 0;  // total bytes written
  int c_rounds_, d_rounds_;
};

// SipHash-1-3 of `bytes` with the key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}  // namespace vrk::harness
