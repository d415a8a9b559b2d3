// Included ahead of every source that make lint-tidy hands to clang-tidy.
//
// clang 16 no longer rewrites `a == b` into a reversed member operator== when
// the class also declares operator!= (as C++20 now requires), and Debian's
// Cap'n Proto 0.9 relies on that rewriting for `const char* == StringPtr` in
// its own headers (capnp/blob.h), which then fail to compile. g++ 12 and
// clang 14 accept them. Declaring the non-member operators that kj itself
// declares before C++20 lets clang-tidy parse those headers; nothing here is
// ever compiled into the project.
#pragma once

#include <kj/string.h>

#if __cpp_impl_three_way_comparison
namespace kj {
inline bool operator==(const char* a, const StringPtr& b) { return b == a; }
inline bool operator!=(const char* a, const StringPtr& b) { return b != a; }
}  // namespace kj
#endif
