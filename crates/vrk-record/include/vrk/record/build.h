// The commit the programs of this build were made from, and whether the
// tree had changes then: fixed when the build ran (the generated
// build_commit.cpp, renewed by every build), for the run record's header.
#pragma once

#include <optional>
#include <string_view>

namespace vrk::record {

struct BuiltCommit {
  // The commit id; nullopt when the sources were not a git checkout.
  std::optional<std::string_view> commit;
  // Whether tracked files differed from the commit.
  std::optional<bool> dirty;
};

BuiltCommit built_commit();

}  // namespace vrk::record
