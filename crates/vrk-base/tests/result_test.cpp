// Result's checked access: the wrong side throws instead of reading a
// variant that is not there.
#include "vrk/result.h"

#include <gtest/gtest.h>

#include <string>

namespace vrk {
namespace {

TEST(Result, HoldsOneSideAndThrowsForTheOther) {
  Result<int, std::string> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 7);
  EXPECT_EQ(*good, 7);
  EXPECT_THROW((void)good.error(), BadResultAccess);

  Result<int, std::string> bad = err(std::string("broken"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "broken");
  EXPECT_THROW((void)bad.value(), BadResultAccess);
  EXPECT_THROW((void)*bad, BadResultAccess);
  EXPECT_THROW((void)std::move(bad).value(), BadResultAccess);

  // The same type on both sides still tells them apart.
  Result<std::string, std::string> same = err(std::string("e"));
  EXPECT_FALSE(same.ok());
  EXPECT_STREQ(
      [&] {
        try {
          (void)same.value();
        } catch (const BadResultAccess& e) {
          return e.what();
        }
        return "";
      }(),
      "vrk::Result::value() called on an error");
}

TEST(Result, VoidResultThrowsForTheErrorOfASuccess) {
  Result<void, int> done;
  EXPECT_TRUE(done.ok());
  EXPECT_THROW((void)done.error(), BadResultAccess);
  const Result<void, int> failed = err(5);
  EXPECT_EQ(failed.error(), 5);
}

}  // namespace
}  // namespace vrk
