// The four runner executables as the suite starts them: the verbose summary,
// faults end them the way they name, a card refuses a second runner while
// one lives on it, and the GEMM runner's profile decodes back and is written
// safely. That every launch of the suite succeeds silently is checked by the
// suite's own tests, from its launch table.
#include <capnp/serialize.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "profile.capnp.h"
#include "vrk/base/environment.h"
#include "vrk/exchange.h"
#include "vrk/package.h"
#include "vrk/testing/processes.h"
#include "vrk/testing/program.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace {

namespace fs = std::filesystem;
using vrk::testing::EnvChanges;
using vrk::testing::Ran;
using vrk::testing::ScratchFolder;

// Runs a runner the way the suite does: no arguments, the inherited
// environment (less any VRK_ variable, so the caller's shell cannot steer
// it) with `pairs` on top. `on_start` as for vrk::testing::run_program.
Ran launch(const std::string& runner, const EnvChanges& pairs, std::function<void(pid_t)> on_start = nullptr) {
  return vrk::testing::run_program({.path = std::string(VRK_RUNNER_DIR) + "/" + runner,
                                    .environment = vrk::base::Environment::of_process().without_prefix("VRK_"),
                                    .env = pairs,
                                    .on_start = std::move(on_start)});
}

// Renders a wait status as text the tests can compare whole: a plain return of 1 gives "exit 1",
// and death by signal 11 gives "signal 11", or "signal 11 core" when a core was dumped. An
// expectation of "signal 9" therefore also demands that no core was written.
std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status)) + (WCOREDUMP(status) ? " core" : "");
  return "status " + std::to_string(status);
}

TEST(RunnerLaunch, VerboseSummarisesWhatRan) {
  Ran ended = launch("vrk-hardware-e2e", {{"VRK_GRAPH_TEST", "reduction"}, {"VRK_SIM_VERBOSE", "1"}});
  EXPECT_EQ(status_text(ended.status), "exit 0");
  EXPECT_TRUE(ended.err.starts_with("vrk-hardware-e2e: reduction graph over 1472 tiles: ")) << ended.err;
  // One newline in the whole of stderr means the summary is a single finished line with nothing
  // after it.
  EXPECT_EQ(std::count(ended.err.begin(), ended.err.end(), '\n'), 1);
  EXPECT_EQ(ended.out, "");
}

// A fault has a selector before the colon and an action after it, and it strikes only launches
// that the selector matches. So "hardware/reduction:exit=1" ends the reduction graph with 1 but
// leaves fanout at "exit 0", and a "hardware" fault does nothing to the host runner.
TEST(RunnerLaunch, FaultsEndTheChosenLaunchAsNamed) {
  struct Case {
    std::string runner;
    EnvChanges pairs;
    std::string status;
  };
  // The rows also fix what wins when two things go wrong: seed "x" with "any:signal=9" gives "exit
  // 2", so the bad setting is reported before the signal is raised. For the long seeds,
  // 0x56524b2d53544143 equals 6220116693395718467, in either case of the hex digits and prefix,
  // while the launch with ...468 is one off and must run untouched.
  const Case cases[] = {
      {"vrk-hardware-e2e", {{"VRK_GRAPH_TEST", "reduction"}, {"VRK_SIM_FAULT", "hardware/reduction:exit=1"}}, "exit 1"},
      {"vrk-hardware-e2e", {{"VRK_GRAPH_TEST", "fanout"}, {"VRK_SIM_FAULT", "hardware/reduction:exit=1"}}, "exit 0"},
      {"vrk-host-e2e", {{"VRK_SIM_FAULT", "hardware:exit=1"}}, "exit 0"},
      {"vrk-host-e2e", {{"VRK_SIM_FAULT", "host:exit=255"}}, "exit 255"},
      {"vrk-host-e2e", {{"VRK_HOST_TEST_TILE", "1471"}, {"VRK_SIM_FAULT", "host:signal=9"}}, "signal 9"},
      {"vrk-randomized-e2e", {{"VRK_RANDOM_SEED", "1"}, {"VRK_SIM_FAULT", "any:signal=34"}}, "signal 34"},
      {"vrk-randomized-e2e", {{"VRK_RANDOM_SEED", "x"}, {"VRK_SIM_FAULT", "any:signal=9"}}, "exit 2"},
      {"vrk-hardware-e2e", {{"VRK_GRAPH_TEST", "ring"}}, "exit 2"},
      {"vrk-hardware-e2e", {{"VRK_GRAPH_TEST", "permutation"}, {"VRK_SIM_FAULT", "any:mismatch"}}, "exit 1"},
      {"vrk-gemm-e2e", {{"VRK_PROFILE_OUTPUT", "/nonexistent-vrk-folder/p.capnp"}}, "exit 3"},
      // A seed named as the suite prints it, for the launch given it in decimal.
      {"vrk-randomized-e2e",
       {{"VRK_RANDOM_SEED", "6220116693395718467"}, {"VRK_SIM_FAULT", "randomized/0x56524b2d53544143:exit=7"}},
       "exit 7"},
      {"vrk-randomized-e2e",
       {{"VRK_RANDOM_SEED", "6220116693395718467"},
        {"VRK_SIM_FAULT", "any/VRK_RANDOM_SEED=0X56524B2D53544143:signal=9"}},
       "signal 9"},
      {"vrk-randomized-e2e",
       {{"VRK_RANDOM_SEED", "6220116693395718468"}, {"VRK_SIM_FAULT", "randomized/0x56524b2d53544143:exit=7"}},
       "exit 0"},
  };
  for (const Case& c : cases) {
    Ran ended = launch(c.runner, c.pairs);
    // Some rows inject no fault, such as the "ring" graph, so the key is looked for before at(),
    // which would throw without it.
    std::string context = c.runner + " " + (c.pairs.contains("VRK_SIM_FAULT") ? *c.pairs.at("VRK_SIM_FAULT") : "");
    EXPECT_EQ(status_text(ended.status), c.status) << context;
    // When a runner itself decides to fail with 1, 2 or 3, it must say why in exactly one line
    // that starts with its own name.
    if (c.status == "exit 1" || c.status == "exit 2" || c.status == "exit 3") {
      // An injected "exit=1" ends with the same status as a real failure, so the fault's text
      // tells them apart; "any:mismatch" also ends with 1 but contains no "exit=", so its message
      // is still checked.
      bool injected_exit =
          c.pairs.contains("VRK_SIM_FAULT") && c.pairs.at("VRK_SIM_FAULT")->find("exit=") != std::string::npos;
      if (!injected_exit) {
        EXPECT_EQ(std::count(ended.err.begin(), ended.err.end(), '\n'), 1) << context << ": " << ended.err;
        EXPECT_TRUE(ended.err.starts_with(c.runner + ": ")) << ended.err;
      }
    }
  }
}

TEST(RunnerLaunch, MismatchAndConfigLinesNameWhatWentWrong) {
  Ran mismatch =
      launch("vrk-host-e2e",
             {{"VRK_HOST_TEST_TILES", "1471,274"}, {"VRK_HOST_TEST_BYTES", "64"}, {"VRK_SIM_FAULT", "host:mismatch"}});
  EXPECT_EQ(status_text(mismatch.status), "exit 1");
  // The first copy back is tile 1471's; its first byte was inverted.
  EXPECT_TRUE(mismatch.err.starts_with("vrk-host-e2e: data mismatch on tile 1471 at address 0x0: expected 0x"))
      << mismatch.err;
  // 1472 is the first number past the last tile, 1471. Comparing the whole of stderr fixes the
  // quoting of the value and the range, and rules out a second line.
  Ran config = launch("vrk-host-e2e", {{"VRK_HOST_TEST_TILE", "1472"}});
  EXPECT_EQ(config.err, "vrk-host-e2e: VRK_HOST_TEST_TILE=\"1472\": not a tile number from 0 to 1471\n");
}

// Tells whether a missing core may be counted as a failure. False means "cannot tell", not "no
// core will come", so callers only skip their check on it.
bool expect_core_dumps() {
  // Zeroed first, so that if getrlimit fails the hard limit reads as 0 and the answer is false. An
  // unreadable pattern file likewise leaves the text empty and gives false.
  struct rlimit limit = {};
  getrlimit(RLIMIT_CORE, &limit);
  std::ifstream pattern("/proc/sys/kernel/core_pattern");
  std::string text;
  std::getline(pattern, text);
  // Only a plain file pattern with room for a core tells for sure.
  return limit.rlim_max != 0 && !text.empty() && text[0] != '|';
}

TEST(RunnerLaunch, CoreFaultDumpsCoreWhereTheSystemAllows) {
  ScratchFolder scratch;
  Ran ended = launch("vrk-host-e2e", {{"VRK_SIM_FAULT", "host:core=11"}, {"TMPDIR", scratch.path()}});
  // WTERMSIG means something only for a process ended by a signal, so the test stops here
  // otherwise. The status is taken apart instead of compared as text because the " core" ending
  // depends on the machine.
  ASSERT_TRUE(WIFSIGNALED(ended.status)) << status_text(ended.status);
  EXPECT_EQ(WTERMSIG(ended.status), SIGSEGV);
  if (expect_core_dumps()) {
    EXPECT_TRUE(WCOREDUMP(ended.status));
  }

  // The same signal asked for with "signal" instead of "core" must leave no core on any system:
  // "signal 11 core" would fail this comparison.
  Ran plain = launch("vrk-host-e2e", {{"VRK_SIM_FAULT", "host:signal=11"}, {"TMPDIR", scratch.path()}});
  EXPECT_EQ(status_text(plain.status), "signal 11");
}

TEST(RunnerLaunch, HangLastsUntilKilled) {
  // The runner is not reaped before on_start returns, so its pid stays its
  // own until then.
  Ran ended = launch("vrk-randomized-e2e", {{"VRK_RANDOM_SEED", "3"}, {"VRK_SIM_FAULT", "randomized/3:hang"}},
                     [](pid_t runner) {
                       // Gives a runner that ignored the fault time to finish its work and be
                       // caught by the next check.
                       std::this_thread::sleep_for(std::chrono::milliseconds(300));
                       EXPECT_FALSE(vrk::testing::has_ended(runner)) << "ended by itself";
                       kill(runner, SIGKILL);
                     });
  EXPECT_EQ(status_text(ended.status), "signal 9");
}

// What /proc tells of `pid`'s descriptor for `path`: its open flags and the
// locks it holds; nullopt while it has none.
std::optional<std::string> descriptor_info(pid_t pid, const std::string& path) {
  // The links in /proc show resolved paths, so the wanted path is resolved too. The weak form is
  // needed because the lock file may not exist yet while the caller polls, and canonical() would
  // throw then.
  const fs::path target = fs::weakly_canonical(path);
  for (const auto& [number, file] : vrk::testing::open_files(pid)) {
    if (file != target) continue;
    // If the descriptor is closed between the listing and this read, the text comes back empty
    // instead of nullopt; the caller finds no lock in it and simply polls again.
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(number));
    return std::string((std::istreambuf_iterator<char>(info)), std::istreambuf_iterator<char>());
  }
  return std::nullopt;
}

// Waits until the runner `pid` holds an exclusive flock on `path`, watching
// from /proc so as never to take the lock itself; its descriptor's open
// flags then. Throws when the runner ends first or after 30 seconds.
int wait_until_claimed(const std::string& path, pid_t pid) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < limit) {
    // Checked on each round so that a runner that fails early ends the wait at once instead of
    // using up the 30 seconds.
    if (vrk::testing::has_ended(pid)) throw std::runtime_error("the runner ended");
    std::optional<std::string> info = descriptor_info(pid, path);
    // An open lock file is not enough, since the runner opens it before it locks it; WRITE in this
    // line of fdinfo is how the kernel shows an exclusive flock.
    if (info && info->find("FLOCK  ADVISORY  WRITE") != std::string::npos) {
      const std::size_t flags = info->find("flags:");
      if (flags == std::string::npos) throw std::runtime_error("no flags in " + *info);
      // The kernel prints the flags in octal, hence base 8; the 6 skips "flags:" and stoi skips
      // the blank after it. On x86-64, 02100002 contains 02000000, which is O_CLOEXEC.
      return std::stoi(info->substr(flags + 6), nullptr, 8);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("no runner claimed " + path);
}

TEST(CardLab, AHungRunnerKeepsItsCardFromEveryOtherRunner) {
  ScratchFolder scratch;
  const std::string cards = scratch / "cards";
  const std::string lock = cards + "/card-2.lock";
  // This fault is given to every launch here, and hangs only those on card 2. A second runner that
  // got past the card check would hang as well, so its prompt "exit 3" shows that the claim comes
  // before the fault.
  const std::string sick = "any/VRK_CARD=2:hang";
  // An empty card leaves VRK_CARD unset, which is not the same as setting it to an empty value.
  auto on = [&](const std::string& card) {
    EnvChanges pairs = {{"VRK_SIM_CARDS_DIR", cards}, {"VRK_SIM_FAULT", sick}};
    if (!card.empty()) pairs["VRK_CARD"] = card;
    return pairs;
  };
  // While the first runner hangs on card 2, every other runner is tried.
  const Ran first = launch("vrk-host-e2e", on("2"), [&](pid_t runner) {
    // The others must not start before the lock is held: one of them could otherwise claim card 2
    // first, hang there and never return to this test.
    const int flags = wait_until_claimed(lock, runner);
    // Not handed to programs the runner would start.
    EXPECT_NE(flags & O_CLOEXEC, 0);

    const Ran second = launch("vrk-host-e2e", on("2"));
    EXPECT_EQ(status_text(second.status), "exit 3");
    EXPECT_EQ(second.err, "vrk-host-e2e: card 2 is busy: another runner is using it\n");
    EXPECT_EQ(second.out, "");
    // A different runner program is refused as well, because the claim belongs to the card and not
    // to the program.
    EnvChanges gemm = on("2");
    gemm["VRK_PROFILE_OUTPUT"] = scratch / "p.capnp";
    const Ran other_runner = launch("vrk-gemm-e2e", gemm);
    EXPECT_EQ(status_text(other_runner.status), "exit 3");
    EXPECT_EQ(other_runner.err, "vrk-gemm-e2e: card 2 is busy: another runner is using it\n");

    const Ran other_card = launch("vrk-host-e2e", on("3"));
    EXPECT_EQ(status_text(other_card.status), "exit 0") << other_card.err;
    const Ran no_card = launch("vrk-host-e2e", on(""));
    EXPECT_EQ(status_text(no_card.status), "exit 0") << no_card.err;
    // The runner without a card left no lock file, and card 3's file stays behind after its runner
    // has ended. A lock file's presence therefore says nothing about whether the card is in use;
    // only the flock does.
    EXPECT_EQ(vrk::testing::folder_names(cards), (std::vector<std::string>{"card-2.lock", "card-3.lock"}));
    // Must come last: the refusals above need the first runner alive, and its launch returns only
    // once it has ended.
    kill(runner, SIGKILL);
  });
  EXPECT_EQ(status_text(first.status), "signal 9");
  // The kernel drops a flock when its holder dies, so the card is free although card-2.lock is
  // still there. A fault with its own status proves the claim succeeded: a busy card would have
  // given 3, not 9.
  EnvChanges freed = on("2");
  freed["VRK_SIM_FAULT"] = "any/VRK_CARD=2:exit=9";
  EXPECT_EQ(status_text(launch("vrk-host-e2e", freed).status), "exit 9");
}

TEST(CardLab, ADelayedRunnerWaitsHoldingItsCard) {
  ScratchFolder scratch;
  constexpr int kDelayMilliseconds = 1500;
  const EnvChanges pairs = {{"VRK_GRAPH_TEST", "fanout"},
                            {"VRK_CARD", "lab:1"},
                            {"VRK_SIM_CARDS_DIR", scratch.path()},
                            {"VRK_SIM_FAULT", "hardware/fanout:delay=" + std::to_string(kDelayMilliseconds)}};
  const auto started = std::chrono::steady_clock::now();
  const Ran slow = launch("vrk-hardware-e2e", pairs, [&](pid_t runner) {
    // The card's name goes into the file name as it stands, colon included. Waiting for the claim
    // also makes sure the next launch is the one refused.
    wait_until_claimed(scratch / "card-lab:1.lock", runner);
    // Has to reach the card while the first runner is still in its delay or at work, which is why
    // the delay is as long as 1500 ms.
    const Ran refused = launch("vrk-hardware-e2e", pairs);
    EXPECT_EQ(refused.err, "vrk-hardware-e2e: card lab:1 is busy: another runner is using it\n");
  });
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(status_text(slow.status), "exit 0") << slow.err;
  EXPECT_EQ(slow.err, "");
  // Then it did its normal work; only the lower bound is the behaviour, the
  // upper one catches a unit mistaken by orders of magnitude.
  EXPECT_GE(elapsed, std::chrono::milliseconds(kDelayMilliseconds));
  EXPECT_LT(elapsed, std::chrono::milliseconds(kDelayMilliseconds) + std::chrono::seconds(60));
}

// Runs the GEMM runner into `path` and requires success.
void run_gemm(const std::string& path, const std::string& fault = "") {
  EnvChanges pairs = {{"VRK_GEMM_DIMENSION", "128"}, {"VRK_PROFILE_OUTPUT", path}};
  if (!fault.empty()) pairs["VRK_SIM_FAULT"] = fault;
  Ran ended = launch("vrk-gemm-e2e", pairs);
  // Any text on stderr counts as failure even with "exit 0", so the profile faults passed in here
  // must spoil the file silently. Throwing keeps callers from going on to decode a file that was
  // not properly written.
  if (status_text(ended.status) != "exit 0" || !ended.err.empty()) {
    throw std::runtime_error("gemm runner: " + status_text(ended.status) + " " + ended.err);
  }
}

// The values of one profile that the tests compare. Entry i of physical and of samples belongs to
// the same tile record, while exchange and compute count samples over all tiles.
struct Decoded {
  std::uint32_t version = 0;
  std::uint64_t clock_hz = 0;
  std::vector<std::uint32_t> physical;
  std::vector<std::size_t> samples;
  std::size_t exchange = 0;
  std::size_t compute = 0;
};

Decoded decode(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  Decoded decoded;
  {
    // The reader takes its bytes from fd without owning it, so the block ends its life before the
    // descriptor is closed. Only plain numbers leave the block, since the Cap'n Proto accessors
    // point into the reader's message.
    capnp::StreamFdMessageReader reader(fd);
    auto profile = reader.getRoot<profile_capnp::Profile>();
    decoded.version = profile.getSchemaVersion();
    decoded.clock_hz = profile.getClockHz();
    for (auto tile : profile.getTiles()) {
      decoded.physical.push_back(tile.getPhysicalTile());
      decoded.samples.push_back(tile.getSamples().size());
      for (auto sample : tile.getSamples()) {
        // Every kind other than EXCHANGE is counted as compute, so the two totals add up to the
        // number of samples.
        auto step = sample.getStep();
        (step.getKind() == profile_capnp::StepKind::EXCHANGE ? decoded.exchange : decoded.compute)++;
        // A sample that starts and ends on the same cycle is accepted; only an end before the
        // start is refused.
        if (step.getOperation().size() == 0 || sample.getEndCycle() < sample.getStartCycle()) {
          throw std::runtime_error("sample without operation or running backwards");
        }
      }
    }
  }
  ::close(fd);
  return decoded;
}

TEST(GemmProfile, DecodesWithEveryCardTileSampledInBothKinds) {
  ScratchFolder scratch;
  fs::path path = scratch / "profile.capnp";
  run_gemm(path);
  Decoded profile = decode(path);
  EXPECT_EQ(profile.version, 1u);
  EXPECT_GT(profile.clock_hz, 0u);
  ASSERT_EQ(profile.physical.size(), 1472u);
  vrk::exchange::Topology topology = vrk::exchange::Topology::k410();
  for (std::size_t tile = 0; tile < profile.physical.size(); ++tile) {
    // Records come in logical tile order, and each must carry the physical number that the
    // topology gives for that logical tile.
    EXPECT_EQ(profile.physical[tile], topology.logical_to_physical[tile]);
    EXPECT_GT(profile.samples[tile], 0u) << "tile " << tile;
  }
  EXPECT_GT(profile.exchange, 0u);
  EXPECT_GT(profile.compute, 0u);
  // The profile is moved into place from a temporary file, and a move keeps the file's mode, so
  // this shows that the finished file can be read by other users.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_read, fs::perms::others_read);

  // The package's reader takes it as the suite does.
  auto report = vrk::package::ProfileReport::read(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(report) << vrk::package::debug_string(report.error());
  EXPECT_EQ(report->clock_hz, profile.clock_hz);
  ASSERT_EQ(report->tiles.size(), 1472u);
  for (std::size_t tile = 0; tile < report->tiles.size(); ++tile) {
    EXPECT_EQ(report->tiles[tile].physical_tile, profile.physical[tile]);
    EXPECT_EQ(report->tiles[tile].samples.size(), profile.samples[tile]);
  }

  // The Cap'n Proto tool reads it against the schema too.
  const Ran decoded = vrk::testing::run_program(
      {.path = "/bin/sh",
       .args = {"-c", "exec capnp decode \"$0\" Profile < \"$1\"",
                std::string(VRK_SOURCE_ROOT) + "/crates/vrk-package/profile.capnp", path.string()}});
  // The raw wait status is 0 only for a normal exit with code 0, so this rules out death by a
  // signal too.
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_EQ(decoded.out.substr(0, decoded.out.find('\n')), "( schemaVersion = 1,");
}

TEST(GemmProfile, ProfileFaultsSpoilExactlyWhatTheyName) {
  ScratchFolder scratch;
  struct Case {
    std::string fault;
    std::function<void(const Decoded&)> check;
  };
  // Keeps the two "no-..." faults apart from "empty-tile": removing one kind of sample must still
  // leave every tile with samples of the other kind.
  auto all_sampled = [](const Decoded& d) {
    return std::all_of(d.samples.begin(), d.samples.end(), [](auto n) { return n > 0; });
  };
  const Case cases[] = {
      {"version", [](const Decoded& d) { EXPECT_EQ(d.version, 2u); }},
      {"tiles-1471", [](const Decoded& d) { EXPECT_EQ(d.physical.size(), 1471u); }},
      {"tiles-1473", [](const Decoded& d) { EXPECT_EQ(d.physical.size(), 1473u); }},
      {"zero-clock",
       [&](const Decoded& d) {
         EXPECT_EQ(d.clock_hz, 0u);
         EXPECT_EQ(d.physical.size(), 1472u);
       }},
      {"empty-tile",
       [](const Decoded& d) {
         EXPECT_EQ(d.physical.size(), 1472u);
         // Exactly one tile loses its samples; the tile count above shows that its record is still
         // present.
         EXPECT_EQ(std::count(d.samples.begin(), d.samples.end(), 0u), 1);
       }},
      {"no-exchange",
       [&](const Decoded& d) {
         EXPECT_EQ(d.exchange, 0u);
         EXPECT_GT(d.compute, 0u);
         EXPECT_TRUE(all_sampled(d));
       }},
      {"no-compute",
       [&](const Decoded& d) {
         EXPECT_EQ(d.compute, 0u);
         EXPECT_GT(d.exchange, 0u);
         EXPECT_TRUE(all_sampled(d));
       }},
  };
  for (const Case& c : cases) {
    fs::path path = scratch / (c.fault + ".capnp");
    // The bare name serves twice: "version" becomes the fault "gemm:profile=version" and the file
    // version.capnp, so no case reads another's output.
    run_gemm(path, "gemm:profile=" + c.fault);
    SCOPED_TRACE(c.fault);
    c.check(decode(path));
  }

  fs::path whole = scratch / "whole.capnp";
  fs::path truncated = scratch / "truncated.capnp";
  run_gemm(whole);
  run_gemm(truncated, "any:profile=truncated");
  // Compares two separate runs, so it relies on the same dimension giving a profile of the same
  // size each time; the halving rounds down.
  EXPECT_EQ(fs::file_size(truncated), fs::file_size(whole) / 2);
  // The start of a Cap'n Proto message states how long its segments are, so a file cut in half
  // ends too early and the reader throws.
  EXPECT_ANY_THROW(decode(truncated));

  fs::path absent = scratch / "absent.capnp";
  // run_gemm still demands a silent "exit 0" here: the fault is a runner that claims success
  // without having written a profile.
  run_gemm(absent, "gemm:no-profile");
  EXPECT_FALSE(fs::exists(absent));
}

TEST(GemmProfile, PlantedSymlinkIsReplacedNotFollowed) {
  ScratchFolder scratch;
  fs::path victim = scratch / "victim";
  // The unnamed stream is destroyed at the end of this statement, so the text is on file before
  // the runner starts.
  std::ofstream(victim) << "keep";
  fs::path path = scratch / "profile.capnp";
  fs::create_symlink(victim, path);

  run_gemm(path);
  // symlink_status looks at the entry itself; status would follow a surviving link to the victim,
  // a regular file, and pass wrongly.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(decode(path).physical.size(), 1472u);
  EXPECT_EQ(vrk::testing::file_text(victim), "keep");
  // Nothing else was left in the folder.
  EXPECT_EQ(scratch.names(), (std::vector<std::string>{"profile.capnp", "victim"}));
}

TEST(GemmProfile, UnwritableDestinationsExitThreeAndLeaveNoTemporary) {
  ScratchFolder scratch;
  // A file cannot be renamed over a folder, so the runner gets as far as writing its temporary
  // file and fails only at the final move.
  fs::path folder_in_the_way = scratch / "taken";
  fs::create_directory(folder_in_the_way);
  Ran ended = launch("vrk-gemm-e2e", {{"VRK_PROFILE_OUTPUT", folder_in_the_way.string()}});
  EXPECT_EQ(status_text(ended.status), "exit 3");
  EXPECT_EQ(ended.err, "vrk-gemm-e2e: cannot move the profile to " + folder_in_the_way.string() + ": Is a directory\n");
  EXPECT_TRUE(fs::is_empty(folder_in_the_way));
  // The one entry allowed is "taken" itself; a second would be a temporary file left behind after
  // the failed move.
  std::size_t entries = std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator());
  EXPECT_EQ(entries, 1u);

  // Here the failure comes one step earlier: the temporary file is created in the destination's
  // own folder, which does not exist. The exit status of this launch is checked in the fault table
  // above.
  Ran missing = launch("vrk-gemm-e2e", {{"VRK_PROFILE_OUTPUT", "/nonexistent-vrk-folder/p.capnp"}});
  EXPECT_EQ(missing.err,
            "vrk-gemm-e2e: cannot create a temporary profile file in /nonexistent-vrk-folder: No such file or "
            "directory\n");
}

}  // namespace
