// The suite away from its build folder, end to end: the relocatable tree
// installed, moved and run from elsewhere (the suite, ctest in the tree, the
// profile tool on the tree's GEMM profile), and VRK_RUNNER_DIR sending any
// suite program to a folder of runners of its own choosing.
#include <elf.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_support.h"
#include "vrk/runtime/launch.h"
#include "vrk/testing/json.h"
#include "vrk/testing/processes.h"
#include "vrk/testing/program.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace vrk::testing;
using vrk::e2e::testing::runners_of;
using vrk::e2e::testing::without_vrk_variables;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using vrk::e2e::Runner;
using vrk::e2e::runner_path;

// The tests compare the set of executables seen during a run with exactly these four, so a runner
// added to the suite has to be added here too. The keeper program is not among them and is checked
// by its own path.
constexpr Runner kRunners[] = {Runner::Hardware, Runner::Host, Runner::Randomized, Runner::Gemm};
// Ends at "failed;", so the counts that follow on the result line are not compared.
constexpr const char* kAllPassed = "test result: ok. 18 passed; 0 failed;";

// Long enough for every runner to be seen alive by runner_executables.
constexpr const char* kSlowRunners = "any:delay=100";

// The tree as `make install` writes it, installed into `scratch` and then
// renamed, so that nothing can find it where it was installed: the path of
// its top folder, which has a blank in its name.
std::string install_moved_tree(const ScratchFolder& scratch) {
  // Both names lie in the same scratch folder, which keeps the rename within one filesystem;
  // fs::rename cannot move a folder across two.
  const std::string installed = scratch / "installed";
  const Ran install =
      run_program({.path = VRK_CMAKE, .args = {"--install", VRK_BUILD_DIR, "--prefix", installed, "--strip"}});
  // Throws because googletest's ASSERT macros work only in functions returning void; the exception
  // still fails the calling test and carries the install output.
  if (install.exit_code() != 0) throw std::runtime_error("cmake --install failed:\n" + install.out + install.err);
  std::string moved = scratch / "moved tree";
  fs::rename(installed, moved);
  return moved;
}

// Runs `program` with `args` from the working directory `dir`.
Program run_in(const std::string& dir, const std::string& program, std::vector<std::string> args) {
  // The shell takes "sh" as $0 and `dir` as $1; after the shift, "$@" is the program and its own
  // arguments. The quotes keep "moved tree" one word. exec puts the program in the shell's own
  // process, so the pid that on_start receives is the suite's, and its children are the runners
  // that runner_executables looks for.
  args.insert(args.begin(), {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir, program});
  return {.path = "/bin/sh", .args = std::move(args)};
}

// The executables of the runners that the process `suite` starts, each read
// from /proc/<runner>/exe while it lives, until the suite has ended.
std::set<std::string> runner_executables(pid_t suite) {
  std::set<std::string> seen;
  // This samples, so a runner that starts and ends between two looks goes unseen. The tests that
  // expect a full set therefore slow the runners with kSlowRunners. Many launches of one runner
  // leave a single entry in the set.
  while (!has_ended(suite)) {
    for (const ProcessStat& runner : runners_of(suite)) {
      // A runner may end between being listed and having its link read. The error_code overload
      // turns that into a skipped entry, where the other overload would throw out of the callback.
      std::error_code gone;
      const fs::path exe = fs::read_symlink("/proc/" + std::to_string(runner.pid) + "/exe", gone);
      if (!gone && runner.state != 'Z') seen.insert(exe.string());
    }
    std::this_thread::sleep_for(5ms);
  }
  return seen;
}

// The four runners in `dir`.
std::set<std::string> runners_in(const std::string& dir) {
  std::set<std::string> paths;
  for (const Runner runner : kRunners) paths.insert(runner_path(dir, runner));
  return paths;
}

// Whether the ELF program at `path` names a program interpreter, as every
// program that loads shared libraries does.
bool asks_for_interpreter(const std::string& path) {
  // A file that cannot be judged throws, since returning false would let the caller take it for a
  // static program.
  const std::string bytes = file_text(path);
  Elf64_Ehdr header{};
  if (bytes.size() < sizeof header || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    throw std::runtime_error(path + " is not an ELF file");
  }
  std::memcpy(&header, bytes.data(), sizeof header);
  for (std::size_t index = 0; index < header.e_phnum; ++index) {
    // The header gives the table's offset and the size of one entry: with an offset of 64 and
    // entries of 56 bytes, entry 2 starts at 64 + 2 * 56 = 176. The entry is copied out with
    // memcpy because the string's bytes need not be aligned for the struct.
    const std::size_t at = header.e_phoff + index * header.e_phentsize;
    Elf64_Phdr segment{};
    // Has to come before the copy, which would otherwise read beyond the end of a truncated file.
    if (at + sizeof segment > bytes.size()) throw std::runtime_error(path + ": program headers cut short");
    std::memcpy(&segment, bytes.data() + at, sizeof segment);
    if (segment.p_type == PT_INTERP) return true;
  }
  return false;
}

// Fully static outside sanitizer builds, whose runtimes are shared libraries.
TEST(InstalledTree, HoldsTheProgramsFullyStaticAndNoBuildPath) {
  ScratchFolder scratch;
  const std::string tree = install_moved_tree(scratch);
  // The listings are compared whole, so a file newly added to the install fails here until it is
  // listed, just as a missing one does.
  EXPECT_EQ(folder_names(tree), (std::vector<std::string>{"CTestTestfile.cmake", "bin", "libexec", "share"}));
  EXPECT_EQ(folder_names(tree + "/bin"), (std::vector<std::string>{"hardware_e2e", "vrk-profile", "vrk-slurm"}));
  EXPECT_EQ(folder_names(tree + "/libexec"), std::vector<std::string>{"vrk"});
  EXPECT_EQ(folder_names(tree + "/libexec/vrk"),
            (std::vector<std::string>{"vrk-gemm-e2e", "vrk-hardware-e2e", "vrk-host-e2e", "vrk-keeper",
                                      "vrk-randomized-e2e"}));
  EXPECT_EQ(folder_names(tree + "/share"), std::vector<std::string>{"vrk"});
  EXPECT_EQ(folder_names(tree + "/share/vrk"), (std::vector<std::string>{"profile.capnp", "slurm"}));
  EXPECT_EQ(folder_names(tree + "/share/vrk/slurm"),
            (std::vector<std::string>{"gather.sbatch", "gres.conf", "shards.sbatch", "slurm.conf", "task-prolog"}));
  // Only the scripts need the execute bit; the two .conf files beside them are left out of this
  // check.
  for (const char* script : {"gather.sbatch", "shards.sbatch", "task-prolog"}) {
    EXPECT_EQ(access((tree + "/share/vrk/slurm/" + script).c_str(), X_OK), 0) << script;
  }
  EXPECT_EQ(file_text(tree + "/share/vrk/profile.capnp"),
            file_text(VRK_SOURCE_ROOT "/crates/vrk-package/profile.capnp"));

  std::vector<std::string> programs = {tree + "/bin/hardware_e2e", tree + "/bin/vrk-profile", tree + "/bin/vrk-slurm",
                                       tree + "/libexec/vrk/vrk-keeper"};
  for (const std::string& runner : runners_in(tree + "/libexec/vrk")) programs.push_back(runner);
  for (const std::string& program : programs) {
    // With VRK_STATIC_PROGRAMS off only the interpreter check is skipped; the execute bit is
    // checked in both kinds of build.
    if (VRK_STATIC_PROGRAMS) {
      EXPECT_FALSE(asks_for_interpreter(program)) << program << " loads shared libraries";
    }
    EXPECT_EQ(access(program.c_str(), X_OK), 0) << program;
  }
  // The build and source folders still exist while this test runs, so a leftover path to them
  // could work here and break only on another machine. Searching the text finds it either way.
  const std::string tests = file_text(tree + "/CTestTestfile.cmake");
  EXPECT_THAT(tests, Not(HasSubstr(VRK_BUILD_DIR)));
  EXPECT_THAT(tests, Not(HasSubstr(VRK_SOURCE_ROOT)));
}

TEST(InstalledTree, SuiteRunsTheTreesOwnRunnersFromAnyFolder) {
  ScratchFolder scratch;
  ScratchFolder tmp;
  const std::string tree = install_moved_tree(scratch);
  std::set<std::string> executables;
  // Starting in "/" means that a runner path relative to the working directory would not lead into
  // the tree.
  Program suite = run_in("/", tree + "/bin/hardware_e2e", {});
  suite.env = without_vrk_variables({{"TMPDIR", tmp.path()}, {"VRK_SIM_FAULT", kSlowRunners}});
  // Runs inside run_program while the suite is alive, and fills `executables` by reference, so the
  // set must be declared before the program and read only after the run.
  suite.on_start = [&](pid_t pid) { executables = runner_executables(pid); };
  const Ran run = run_program(suite);
  EXPECT_EQ(run.exit_code(), 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr(kAllPassed));
  // Equality asks for two things: each of the four runners was started, and none came from another
  // folder. The /proc link holds a resolved path, so the tree's path must itself be free of
  // symbolic links.
  EXPECT_EQ(executables, runners_in(tree + "/libexec/vrk"));
}

TEST(InstalledTree, CtestRunsTheEighteenHardwareTestsInTheTree) {
  ScratchFolder scratch;
  ScratchFolder tmp;
  const std::string tree = install_moved_tree(scratch);

  // ctest knows the tree by its real path.
  const std::string real_tree = fs::canonical(tree).string();
  // Lists the tests without running them, so the command and properties of each can be checked
  // before the real run below.
  Program show = run_in(tree, VRK_CTEST, {"--show-only=json-v1", "-L", "hardware"});
  const Ran shown = run_program(show);
  ASSERT_EQ(shown.exit_code(), 0) << shown.err;
  const Json listing = parse_json(shown.out);
  ASSERT_EQ(listing["tests"].items.size(), 18u) << shown.out;
  for (const Json& test : listing["tests"].items) {
    const std::string name = test["name"].text;
    ASSERT_TRUE(name.starts_with("hardware_e2e/")) << name;
    EXPECT_EQ(test["command"].items.size(), 3u) << name;
    EXPECT_EQ(test["command"].items.at(0).text, real_tree + "/bin/hardware_e2e") << name;
    EXPECT_EQ(test["command"].items.at(1).text, "--exact") << name;
    // For "hardware_e2e/all_tile_reduction_works" the third argument must be
    // "all_tile_reduction_works"; with --exact, each ctest entry then stands for one test of the
    // suite.
    EXPECT_EQ(test["command"].items.at(2).text, name.substr(std::string("hardware_e2e/").size())) << name;
    std::set<std::string> properties;
    for (const Json& property : test["properties"].items) {
      const Json& value = property["value"];
      // ctest writes some property values as arrays and others as plain text. Of an array only the
      // first element is kept, so ["hardware"] under LABELS becomes "LABELS=hardware".
      const std::string text = value.type == Json::Type::Array ? value.items.at(0).text : value.text;
      properties.insert(property["name"].text + "=" + text);
    }
    EXPECT_TRUE(properties.contains("LABELS=hardware")) << name;
    // Tests sharing this lock are not run at the same time by ctest, even in a parallel run.
    EXPECT_TRUE(properties.contains("RESOURCE_LOCK=vrk_card")) << name;
    EXPECT_TRUE(properties.contains("WORKING_DIRECTORY=" + real_tree)) << name;
  }

  Program ctest = run_in(tree, VRK_CTEST, {"-L", "hardware"});
  ctest.env = without_vrk_variables({{"TMPDIR", tmp.path()}});
  const Ran tested = run_program(ctest);
  EXPECT_EQ(tested.exit_code(), 0) << tested.out << tested.err;
  // The exit status alone would not tell how many tests ran; the total in this line does.
  EXPECT_THAT(tested.out, HasSubstr("100% tests passed, 0 tests failed out of 18"));
}

TEST(InstalledTree, ProfileToolSummarisesTheProfileOfTheTreesGemmRunner) {
  ScratchFolder scratch;
  const std::string tree = install_moved_tree(scratch);
  const std::string profile = scratch / "gemm.capnp";
  const Ran gemm =
      run_program({.path = tree + "/libexec/vrk/vrk-gemm-e2e",
                   .env = without_vrk_variables({{"VRK_GEMM_DIMENSION", "64"}, {"VRK_PROFILE_OUTPUT", profile}})});
  // Stops here on failure, because both summaries below read the profile this run writes.
  ASSERT_EQ(gemm.exit_code(), 0) << gemm.err;
  // The tool runs from "/", so `profile` has to be an absolute path.
  const Ran summary = run_program(run_in("/", tree + "/bin/vrk-profile", {"summary", profile}));
  EXPECT_EQ(summary.exit_code(), 0) << summary.err;
  // The build folder's tool, which its own tests check, says the same.
  const Ran expected = run_program({.path = VRK_PROFILE_TOOL, .args = {"summary", profile}});
  ASSERT_EQ(expected.exit_code(), 0) << expected.err;
  EXPECT_EQ(summary.out, expected.out);
  // Keeps the comparison above from passing on two summaries that are equal but empty.
  EXPECT_THAT(summary.out, HasSubstr("1472"));
}

TEST(RunnerDirSetting, TakesTheRunnersFromItsFolderInPlaceOfTheProgramsOwn) {
  ScratchFolder copies;
  ScratchFolder tmp;
  for (const Runner runner : kRunners) {
    // Real copies are needed: with symbolic links, /proc/<pid>/exe would resolve back to the
    // original folder and the two could not be told apart.
    fs::copy_file(runner_path(vrk::e2e::kRunnerDir, runner), runner_path(copies.path(), runner));
  }
  std::set<std::string> executables;
  const Ran run =
      run_program({.path = VRK_SUITE_BINARY,
                   .env = without_vrk_variables(
                       {{"TMPDIR", tmp.path()}, {"VRK_SIM_FAULT", kSlowRunners}, {"VRK_RUNNER_DIR", copies.path()}}),
                   .on_start = [&](pid_t pid) { executables = runner_executables(pid); }});
  EXPECT_EQ(run.exit_code(), 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr(kAllPassed));
  EXPECT_EQ(executables, runners_in(copies.path()));
}

TEST(RunnerDirSetting, UnusableFolderStopsTheRunBeforeAnyTest) {
  ScratchFolder scratch;
  write_file(scratch / "runner", "not a folder");
  const std::string missing = scratch / "missing";
  const std::string file = scratch / "runner";
  // The four ways a value is refused: a relative path, an empty value (which counts as set, not as
  // absent), an absolute path to nothing, and a path to a regular file.
  const std::pair<std::string, std::string> cases[] = {
      {"runners", "VRK_RUNNER_DIR is `runners`, should be an absolute path to the folder of the runner executables."},
      {"", "VRK_RUNNER_DIR is ``, should be an absolute path to the folder of the runner executables."},
      {missing, "VRK_RUNNER_DIR is `" + missing +
                    "`, should be an existing folder of the runner executables; there is no such folder."},
      {file, "VRK_RUNNER_DIR is `" + file +
                 "`, should be an existing folder of the runner executables; it is not a "
                 "folder."},
  };
  for (const auto& [value, message] : cases) {
    std::set<std::string> executables;
    const Ran run = run_program({.path = VRK_SUITE_BINARY,
                                 .env = without_vrk_variables({{"VRK_RUNNER_DIR", value}}),
                                 .on_start = [&](pid_t pid) { executables = runner_executables(pid); }});
    EXPECT_EQ(run.exit_code(), 101) << value;
    // The newline makes the message reach the end of its line, so extra words after it would fail
    // the match.
    EXPECT_THAT(run.err, HasSubstr(message + "\n")) << run.err;
    EXPECT_THAT(run.out, Not(HasSubstr("running"))) << value;
    // The runners are not slowed here, so a brief one could escape the sampling; the absence of
    // "running" in the output backs this check up.
    EXPECT_TRUE(executables.empty()) << value;
  }
}

}  // namespace
