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
#include <map>
#include <thread>

#include "profile.capnp.h"
#include "scratch.h"
#include "vrk/base/os_error.h"
#include "vrk/base/process.h"
#include "vrk/exchange.h"
#include "vrk/package.h"

namespace {

namespace fs = std::filesystem;
using Variables = std::map<std::string, std::string>;

using vrk::sim::testing::Scratch;

struct Child {
  vrk::base::Child process;
  std::FILE* out;
  std::FILE* err;
};

// Starts a runner the way the suite does: no arguments, the inherited
// environment (less any VRK_ variable, so the caller's shell cannot steer
// it) with `pairs` on top; its two output streams go to files.
Child start(const std::string& runner, const Variables& pairs) {
  vrk::base::Environment env = vrk::base::Environment::of_process().without_prefix("VRK_");
  for (const auto& [name, value] : pairs) env = env.with(name, value);
  Child child{vrk::base::Child(), std::tmpfile(), std::tmpfile()};
  if (child.out == nullptr || child.err == nullptr) throw std::runtime_error("tmpfile failed");
  const std::string path = std::string(VRK_RUNNER_DIR) + "/" + runner;
  auto started = vrk::base::spawn({.path = path,
                                   .environment = std::move(env),
                                   .stdout_to = vrk::base::Stream::to(fileno(child.out)),
                                   .stderr_to = vrk::base::Stream::to(fileno(child.err))});
  if (!started) throw std::runtime_error("cannot start " + path + ": " + vrk::base::errno_message(started.error()));
  child.process = std::move(*started);
  return child;
}

std::string contents(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
  std::fclose(file);
  return text;
}

struct Ended {
  int status;
  std::string out;
  std::string err;
};

Ended wait_for(Child child) {
  const auto status = child.process.wait();
  if (!status) throw std::runtime_error("waitpid failed");
  return {*status, contents(child.out), contents(child.err)};
}

Ended launch(const std::string& runner, const Variables& pairs) { return wait_for(start(runner, pairs)); }

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status)) + (WCOREDUMP(status) ? " core" : "");
  return "status " + std::to_string(status);
}

TEST(RunnerLaunch, VerboseSummarisesWhatRan) {
  Ended ended = launch("vrk-hardware-e2e", {{"VRK_GRAPH_TEST", "reduction"}, {"VRK_SIM_VERBOSE", "1"}});
  EXPECT_EQ(status_text(ended.status), "exit 0");
  EXPECT_TRUE(ended.err.starts_with("vrk-hardware-e2e: reduction graph over 1472 tiles: ")) << ended.err;
  EXPECT_EQ(std::count(ended.err.begin(), ended.err.end(), '\n'), 1);
  EXPECT_EQ(ended.out, "");
}

TEST(RunnerLaunch, FaultsEndTheChosenLaunchAsNamed) {
  struct Case {
    std::string runner;
    Variables pairs;
    std::string status;
  };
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
    Ended ended = launch(c.runner, c.pairs);
    std::string context = c.runner + " " + (c.pairs.contains("VRK_SIM_FAULT") ? c.pairs.at("VRK_SIM_FAULT") : "");
    EXPECT_EQ(status_text(ended.status), c.status) << context;
    if (c.status == "exit 1" || c.status == "exit 2" || c.status == "exit 3") {
      bool injected_exit =
          c.pairs.contains("VRK_SIM_FAULT") && c.pairs.at("VRK_SIM_FAULT").find("exit=") != std::string::npos;
      if (!injected_exit) {
        EXPECT_EQ(std::count(ended.err.begin(), ended.err.end(), '\n'), 1) << context << ": " << ended.err;
        EXPECT_TRUE(ended.err.starts_with(c.runner + ": ")) << ended.err;
      }
    }
  }
}

TEST(RunnerLaunch, MismatchAndConfigLinesNameWhatWentWrong) {
  Ended mismatch =
      launch("vrk-host-e2e",
             {{"VRK_HOST_TEST_TILES", "1471,274"}, {"VRK_HOST_TEST_BYTES", "64"}, {"VRK_SIM_FAULT", "host:mismatch"}});
  EXPECT_EQ(status_text(mismatch.status), "exit 1");
  // The first copy back is tile 1471's; its first byte was inverted.
  EXPECT_TRUE(mismatch.err.starts_with("vrk-host-e2e: data mismatch on tile 1471 at address 0x0: expected 0x"))
      << mismatch.err;
  Ended config = launch("vrk-host-e2e", {{"VRK_HOST_TEST_TILE", "1472"}});
  EXPECT_EQ(config.err, "vrk-host-e2e: VRK_HOST_TEST_TILE=\"1472\": not a tile number from 0 to 1471\n");
}

bool expect_core_dumps() {
  struct rlimit limit = {};
  getrlimit(RLIMIT_CORE, &limit);
  std::ifstream pattern("/proc/sys/kernel/core_pattern");
  std::string text;
  std::getline(pattern, text);
  // Only a plain file pattern with room for a core tells for sure.
  return limit.rlim_max != 0 && !text.empty() && text[0] != '|';
}

TEST(RunnerLaunch, CoreFaultDumpsCoreWhereTheSystemAllows) {
  Scratch scratch;
  Ended ended = launch("vrk-host-e2e", {{"VRK_SIM_FAULT", "host:core=11"}, {"TMPDIR", scratch.path().string()}});
  ASSERT_TRUE(WIFSIGNALED(ended.status)) << status_text(ended.status);
  EXPECT_EQ(WTERMSIG(ended.status), SIGSEGV);
  if (expect_core_dumps()) {
    EXPECT_TRUE(WCOREDUMP(ended.status));
  }

  Ended plain = launch("vrk-host-e2e", {{"VRK_SIM_FAULT", "host:signal=11"}, {"TMPDIR", scratch.path().string()}});
  EXPECT_EQ(status_text(plain.status), "signal 11");
}

TEST(RunnerLaunch, HangLastsUntilKilled) {
  Child child = start("vrk-randomized-e2e", {{"VRK_RANDOM_SEED", "3"}, {"VRK_SIM_FAULT", "randomized/3:hang"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(child.process.ended_within(std::chrono::nanoseconds(0))) << "ended by itself";
  child.process.signal(SIGKILL);
  Ended ended = wait_for(std::move(child));
  EXPECT_EQ(status_text(ended.status), "signal 9");
}

// What /proc tells of `pid`'s descriptor for `path`: its open flags and the
// locks it holds; nullopt while it has none.
std::optional<std::string> descriptor_info(pid_t pid, const fs::path& path) {
  const fs::path process = "/proc/" + std::to_string(pid);
  const fs::path target = fs::weakly_canonical(path);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(process / "fd", error)) {
    std::error_code unreadable;
    if (fs::read_symlink(entry.path(), unreadable) != target) continue;
    std::ifstream info(process / "fdinfo" / entry.path().filename());
    return std::string((std::istreambuf_iterator<char>(info)), std::istreambuf_iterator<char>());
  }
  return std::nullopt;
}

// Waits until `runner` holds an exclusive flock on `path`, watching from
// /proc so as never to take the lock itself; its descriptor's open flags
// then. Throws when the runner ends first or after 30 seconds.
int wait_until_claimed(const fs::path& path, Child& runner) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < limit) {
    if (runner.process.ended_within(std::chrono::nanoseconds(0))) throw std::runtime_error("the runner ended");
    std::optional<std::string> info = descriptor_info(runner.process.pid(), path);
    if (info && info->find("FLOCK  ADVISORY  WRITE") != std::string::npos) {
      const std::size_t flags = info->find("flags:");
      if (flags == std::string::npos) throw std::runtime_error("no flags in " + *info);
      return std::stoi(info->substr(flags + 6), nullptr, 8);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("no runner claimed " + path.string());
}

TEST(CardLab, AHungRunnerKeepsItsCardFromEveryOtherRunner) {
  Scratch scratch;
  const fs::path cards = scratch.path() / "cards";
  const fs::path lock = cards / "card-2.lock";
  const std::string sick = "any/VRK_CARD=2:hang";
  auto on = [&](const std::string& card) {
    Variables pairs = {{"VRK_SIM_CARDS_DIR", cards.string()}, {"VRK_SIM_FAULT", sick}};
    if (!card.empty()) pairs["VRK_CARD"] = card;
    return pairs;
  };
  Child first = start("vrk-host-e2e", on("2"));
  const int flags = wait_until_claimed(lock, first);
  // Not handed to programs the runner would start.
  EXPECT_NE(flags & O_CLOEXEC, 0);

  Ended second = launch("vrk-host-e2e", on("2"));
  EXPECT_EQ(status_text(second.status), "exit 3");
  EXPECT_EQ(second.err, "vrk-host-e2e: card 2 is busy: another runner is using it\n");
  EXPECT_EQ(second.out, "");
  Variables gemm = on("2");
  gemm["VRK_PROFILE_OUTPUT"] = (scratch.path() / "p.capnp").string();
  Ended other_runner = launch("vrk-gemm-e2e", gemm);
  EXPECT_EQ(status_text(other_runner.status), "exit 3");
  EXPECT_EQ(other_runner.err, "vrk-gemm-e2e: card 2 is busy: another runner is using it\n");

  Ended other_card = launch("vrk-host-e2e", on("3"));
  EXPECT_EQ(status_text(other_card.status), "exit 0") << other_card.err;
  Ended no_card = launch("vrk-host-e2e", on(""));
  EXPECT_EQ(status_text(no_card.status), "exit 0") << no_card.err;
  EXPECT_EQ(vrk::sim::testing::sorted_names(cards), (std::vector<std::string>{"card-2.lock", "card-3.lock"}));

  first.process.signal(SIGKILL);
  EXPECT_EQ(status_text(wait_for(std::move(first)).status), "signal 9");
  Variables freed = on("2");
  freed["VRK_SIM_FAULT"] = "any/VRK_CARD=2:exit=9";
  EXPECT_EQ(status_text(launch("vrk-host-e2e", freed).status), "exit 9");
}

TEST(CardLab, ADelayedRunnerWaitsHoldingItsCard) {
  Scratch scratch;
  constexpr int kDelayMilliseconds = 1500;
  const Variables pairs = {{"VRK_GRAPH_TEST", "fanout"},
                           {"VRK_CARD", "lab:1"},
                           {"VRK_SIM_CARDS_DIR", scratch.path().string()},
                           {"VRK_SIM_FAULT", "hardware/fanout:delay=" + std::to_string(kDelayMilliseconds)}};
  const auto started = std::chrono::steady_clock::now();
  Child slow = start("vrk-hardware-e2e", pairs);
  wait_until_claimed(scratch.path() / "card-lab:1.lock", slow);
  Ended refused = launch("vrk-hardware-e2e", pairs);
  EXPECT_EQ(refused.err, "vrk-hardware-e2e: card lab:1 is busy: another runner is using it\n");

  Ended ended = wait_for(std::move(slow));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(status_text(ended.status), "exit 0") << ended.err;
  EXPECT_EQ(ended.err, "");
  // Then it did its normal work; only the lower bound is the behaviour, the
  // upper one catches a unit mistaken by orders of magnitude.
  EXPECT_GE(elapsed, std::chrono::milliseconds(kDelayMilliseconds));
  EXPECT_LT(elapsed, std::chrono::milliseconds(kDelayMilliseconds) + std::chrono::seconds(60));
}

// Runs the GEMM runner into `path` and requires success.
void run_gemm(const fs::path& path, const std::string& fault = "") {
  Variables pairs = {{"VRK_GEMM_DIMENSION", "128"}, {"VRK_PROFILE_OUTPUT", path.string()}};
  if (!fault.empty()) pairs["VRK_SIM_FAULT"] = fault;
  Ended ended = launch("vrk-gemm-e2e", pairs);
  if (status_text(ended.status) != "exit 0" || !ended.err.empty()) {
    throw std::runtime_error("gemm runner: " + status_text(ended.status) + " " + ended.err);
  }
}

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
    capnp::StreamFdMessageReader reader(fd);
    auto profile = reader.getRoot<profile_capnp::Profile>();
    decoded.version = profile.getSchemaVersion();
    decoded.clock_hz = profile.getClockHz();
    for (auto tile : profile.getTiles()) {
      decoded.physical.push_back(tile.getPhysicalTile());
      decoded.samples.push_back(tile.getSamples().size());
      for (auto sample : tile.getSamples()) {
        auto step = sample.getStep();
        (step.getKind() == profile_capnp::StepKind::EXCHANGE ? decoded.exchange : decoded.compute)++;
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
  Scratch scratch;
  fs::path path = scratch.path() / "profile.capnp";
  run_gemm(path);
  Decoded profile = decode(path);
  EXPECT_EQ(profile.version, 1u);
  EXPECT_GT(profile.clock_hz, 0u);
  ASSERT_EQ(profile.physical.size(), 1472u);
  vrk::exchange::Topology topology = vrk::exchange::Topology::k410();
  for (std::size_t tile = 0; tile < profile.physical.size(); ++tile) {
    EXPECT_EQ(profile.physical[tile], topology.logical_to_physical[tile]);
    EXPECT_GT(profile.samples[tile], 0u) << "tile " << tile;
  }
  EXPECT_GT(profile.exchange, 0u);
  EXPECT_GT(profile.compute, 0u);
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
  std::string command = "capnp decode " + std::string(VRK_SOURCE_ROOT) +
                        "/crates/vrk-package/profile.capnp Profile < " + path.string() + " > " +
                        (scratch.path() / "decoded.txt").string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream text(scratch.path() / "decoded.txt");
  std::string first;
  std::getline(text, first);
  EXPECT_EQ(first, "( schemaVersion = 1,");
}

TEST(GemmProfile, ProfileFaultsSpoilExactlyWhatTheyName) {
  Scratch scratch;
  struct Case {
    std::string fault;
    std::function<void(const Decoded&)> check;
  };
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
    fs::path path = scratch.path() / (c.fault + ".capnp");
    run_gemm(path, "gemm:profile=" + c.fault);
    SCOPED_TRACE(c.fault);
    c.check(decode(path));
  }

  fs::path whole = scratch.path() / "whole.capnp";
  fs::path truncated = scratch.path() / "truncated.capnp";
  run_gemm(whole);
  run_gemm(truncated, "any:profile=truncated");
  EXPECT_EQ(fs::file_size(truncated), fs::file_size(whole) / 2);
  EXPECT_ANY_THROW(decode(truncated));

  fs::path absent = scratch.path() / "absent.capnp";
  run_gemm(absent, "gemm:no-profile");
  EXPECT_FALSE(fs::exists(absent));
}

TEST(GemmProfile, PlantedSymlinkIsReplacedNotFollowed) {
  Scratch scratch;
  fs::path victim = scratch.path() / "victim";
  std::ofstream(victim) << "keep";
  fs::path path = scratch.path() / "profile.capnp";
  fs::create_symlink(victim, path);

  run_gemm(path);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(decode(path).physical.size(), 1472u);
  std::ifstream kept(victim);
  std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep");
  // Nothing else was left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(scratch.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"profile.capnp", "victim"}));
}

TEST(GemmProfile, UnwritableDestinationsExitThreeAndLeaveNoTemporary) {
  Scratch scratch;
  fs::path folder_in_the_way = scratch.path() / "taken";
  fs::create_directory(folder_in_the_way);
  Ended ended = launch("vrk-gemm-e2e", {{"VRK_PROFILE_OUTPUT", folder_in_the_way.string()}});
  EXPECT_EQ(status_text(ended.status), "exit 3");
  EXPECT_EQ(ended.err, "vrk-gemm-e2e: cannot move the profile to " + folder_in_the_way.string() + ": Is a directory\n");
  EXPECT_TRUE(fs::is_empty(folder_in_the_way));
  std::size_t entries = std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator());
  EXPECT_EQ(entries, 1u);

  Ended missing = launch("vrk-gemm-e2e", {{"VRK_PROFILE_OUTPUT", "/nonexistent-vrk-folder/p.capnp"}});
  EXPECT_EQ(missing.err,
            "vrk-gemm-e2e: cannot create a temporary profile file in /nonexistent-vrk-folder: No such file or "
            "directory\n");
}

}  // namespace
