#include "siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace vrk::harness {
namespace {

std::string bytes_upto(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(i));
  return out;
}

// The worked example of the SipHash paper (SipHash-2-4, key 00..0f,
// message 00..0e) checks the rounds and the finalization shared with 1-3.
TEST(SipHash, MatchesPaperExampleWithTwoFourRounds) {
  SipHasher hasher(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 2, 4);
  hasher.write(bytes_upto(15));
  EXPECT_EQ(hasher.finish(), 0xa129ca6149be45e5ULL);
}

// SipHash-1-3 with the zero key, as computed by an independent
// implementation (the string hash of a language runtime with its hash
// randomization switched off).
TEST(SipHash, MatchesIndependentOneThreeVectors) {
  const struct {
    std::string message;
    std::uint64_t digest;
  } cases[] = {
      {"a", 0x407448d2b89b1813ULL},
      {"abc", 0xc03bc3a0042630f2ULL},
      {"hello world", 0xb1b1f2e707e4ac8aULL},
      {bytes_upto(8), 0xead411e67ebe2eeaULL},
      {bytes_upto(15), 0xf30eb725bb91c9eaULL},
      {bytes_upto(64), 0x75e05fd5bbc870c6ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash13(0, 0, c.message), c.digest) << c.message.size() << " bytes";
}

TEST(SipHash, PiecewiseWritesEqualOneWrite) {
  const std::string message = bytes_upto(64);
  for (std::size_t split = 0; split <= message.size(); split += 5) {
    SipHasher hasher(0, 0);
    hasher.write(std::string_view(message).substr(0, split));
    hasher.write(std::string_view(message).substr(split));
    EXPECT_EQ(hasher.finish(), siphash13(0, 0, message)) << "split at " << split;
  }
  SipHasher numbers(0, 0);
  numbers.write_u64(0x0706050403020100ULL);
  numbers.write_u8(8);
  EXPECT_EQ(numbers.finish(), siphash13(0, 0, bytes_upto(9)));
}

}  // namespace
}  // namespace vrk::harness
