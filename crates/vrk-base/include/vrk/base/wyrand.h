// The seeded generator of the randomized runs (wyrand): the same seed always
// gives the same numbers, bit for bit, in the suite and in the runners. Not
// for anything that must be unpredictable. One thread at a time.
#pragma once

#include <cstdint>

namespace vrk::base {

class WyRand {
 public:
  explicit WyRand(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next_u64() {
    state_ += 0x2d358dccaa6c78a5ULL;
    const unsigned __int128 product =
        static_cast<unsigned __int128>(state_) * static_cast<unsigned __int128>(state_ ^ 0x8bb84b93962eacc9ULL);
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  }
  // The low half of next_u64().
  std::uint32_t next_u32() { return static_cast<std::uint32_t>(next_u64()); }

  // Uniform below `n` (n > 0): multiply-high, redrawing the low products
  // that would favour some values.
  std::uint32_t below(std::uint32_t n) {
    std::uint64_t m = std::uint64_t{next_u32()} * n;
    auto low = static_cast<std::uint32_t>(m);
    if (low < n) {
      const std::uint32_t threshold = static_cast<std::uint32_t>(-n) % n;
      while (low < threshold) {
        m = std::uint64_t{next_u32()} * n;
        low = static_cast<std::uint32_t>(m);
      }
    }
    return static_cast<std::uint32_t>(m >> 32);
  }

  // Uniform in [low, high], both included. Precondition: low <= high. The
  // full range is one next_u32().
  std::uint32_t between(std::uint32_t low, std::uint32_t high) {
    const std::uint64_t n = std::uint64_t{high} - low + 1;
    if (n > 0xffffffffULL) return low + next_u32();
    return low + below(static_cast<std::uint32_t>(n));
  }
  std::uint16_t range_u16(std::uint16_t low, std::uint16_t high) {
    return static_cast<std::uint16_t>(between(low, high));
  }

 private:
  std::uint64_t state_;
};

}  // namespace vrk::base
