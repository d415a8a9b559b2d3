// The runner folder of a program built to be moved: the marker resolved
// against the program's executable, any other folder kept as it is.
#include "vrk/runtime/runner_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vrk::e2e {
namespace {

TEST(RunnerFolder, MarkerStandsForTheFolderOfTheExecutable) {
  struct Case {
    const char* dir;
    const char* executable;
    const char* resolved;
  };
  const Case cases[] = {
      {"$ORIGIN/../libexec/vrk", "/opt/vrk/bin/hardware_e2e", "/opt/vrk/libexec/vrk"},
      {"$ORIGIN", "/opt/vrk/bin/hardware_e2e", "/opt/vrk/bin"},
      {"$ORIGIN/./runners//x/..", "/t/suite", "/t/runners/"},
      {"$ORIGIN/../libexec/vrk", "/moved tree/bin/hardware_e2e", "/moved tree/libexec/vrk"},
      // Only the marker followed by a slash, or alone, is one.
      {"$ORIGINAL/runners", "/opt/vrk/bin/hardware_e2e", "$ORIGINAL/runners"},
      {"/src/vrk/target/debug", "/opt/vrk/bin/hardware_e2e", "/src/vrk/target/debug"},
      {"/src/$ORIGIN", "/opt/vrk/bin/hardware_e2e", "/src/$ORIGIN"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_runner_dir(c.dir, c.executable), c.resolved) << c.dir;
}

TEST(RunnerFolder, OwnFolderIsThisProgramsOwn) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto own = own_runner_dir("$ORIGIN/../libexec/vrk");
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, std::filesystem::path(self).parent_path().parent_path().string() + "/libexec/vrk");
  EXPECT_EQ(*own_runner_dir("/abs/runners"), "/abs/runners");
}

}  // namespace
}  // namespace vrk::e2e
