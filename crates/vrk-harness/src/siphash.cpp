// SipHash written after the algorithm's description: four 64-bit lanes,
// ARX rounds, the message length in the last block's top byte.
#include "siphash.h"

#include <bit>

namespace vrk::harness {

namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

// k0 enters lanes 0 and 2 and k1 lanes 1 and 3, each xored with a different constant, so the lanes
// start out different even when both halves are equal.
SipHasher::SipHasher(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      c_rounds_(c_rounds),
      d_rounds_(d_rounds) {}

void SipHasher::compress(std::uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < c_rounds_; ++i) sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher::write(std::string_view bytes) {
  for (const char c : bytes) {
    // The cast to unsigned char stops a negative char from setting the bits above its own byte.
    // Bytes 01 then 02 give a tail of 0x0201.
    tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(c)) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  length_ += bytes.size();
}

void SipHasher::write_u64(std::uint64_t value) {
  char bytes[8];
  // Splitting by shifts, low byte first, gives the same digest on hosts of either byte order.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  write(std::string_view(bytes, 8));
}

void SipHasher::write_u8(std::uint8_t value) {
  const char byte = static_cast<char>(value);
  write(std::string_view(&byte, 1));
}

std::uint64_t SipHasher::finish() const {
  // Working on copies lets finish be const, and more bytes may be written afterwards.
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // At most seven bytes wait in tail_, so its top byte is free. The shift keeps the length modulo
  // 256: 259 bytes leave 3 there.
  const std::uint64_t last = tail_ | (length_ << 56);
  v3 ^= last;
  for (int i = 0; i < c_rounds_; ++i) sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < d_rounds_; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipHasher hasher(k0, k1);
  hasher.write(bytes);
  return hasher.finish();
}

}  // namespace vrk::harness
