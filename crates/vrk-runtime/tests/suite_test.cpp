// End-to-end tests of the real hardware_e2e binary: its catalogue, and runs
// on the simulated card.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Compares the catalogue the suite binary prints with positions found by scanning its source text.
// run_suite starts the binary and returns its output and wait status, whose JSON lines the test
// parses; declared_positions reads the source with a regular expression. Both sides become lists
// of Position compared index by index, so the source list is sorted by name first.
extern char** environ;

namespace {

using ::testing::HasSubstr;

struct SuiteRun {
  int status = -1;  // raw wait status
  std::string out;
  std::string err;
  // Gives -1 for a process ended by a signal, which no real exit status equals.
  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Runs the suite binary with `args` and the test's environment plus `env`
// (an empty value unsets the variable), collecting both output streams.
SuiteRun run_suite(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // Inherited variables named in `env` are dropped here and come back below only with a
    // non-empty value. The child thus gets no second entry for an overridden name, and {"A", ""}
    // removes an inherited A=1.
    if (!env.contains(text.substr(0, text.find('=')))) entries.push_back(text);
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) entries.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  // envp points into these strings, so `entries` must not change until the spawn is done.
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {VRK_SUITE_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies that adddup2 makes on
  // 1 and 2 stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, the reads below would never see end of file and the loop
  // would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("spawn suite");
  SuiteRun run;
  // Both pipes are drained together, because a child blocked on a full stderr pipe would never get
  // to close stdout.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, since a closed write end may be reported as POLLHUP without
      // POLLIN.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  waitpid(pid, &run.status, 0);
  return run;
}

struct Position {
  std::string name;
  unsigned line = 0;
  unsigned start_col = 0;
  unsigned end_col = 0;
};

// Where each HW(name) declaration puts its name in the suite's source.
std::vector<Position> declared_positions() {
  std::ifstream in(std::string(VRK_SOURCE_ROOT) + "/crates/vrk-runtime/tests/hardware_e2e.cpp");
  std::vector<Position> positions;
  const std::regex declaration(R"re(^HW\((\w+)\) \{$)re");
  unsigned line_number = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_number;
    std::smatch match;
    if (std::regex_match(line, match, declaration)) {
      // position() counts from 0 but columns from 1, and the end column is one past the name: in
      // HW(abc) the name is at position 3, giving columns 4 and 7.
      const auto column = static_cast<unsigned>(match.position(1)) + 1;
      positions.push_back({match[1], line_number, column, column + static_cast<unsigned>(match.length(1))});
    }
  }
  return positions;
}

TEST(SuiteCatalogue, ListingShowsTheTrueSourcePositionOfEveryTest) {
  std::vector<Position> declared = declared_positions();
  // Also stops the test when the source could not be opened, which yields an empty list.
  ASSERT_EQ(declared.size(), 18u);
  std::sort(declared.begin(), declared.end(), [](const Position& a, const Position& b) { return a.name < b.name; });

  const SuiteRun run = run_suite({"--list", "--format", "json", "-Z", "unstable-options"}, {{"VRK_TEST_BOOTSTRAP", "1"}});
  ASSERT_EQ(run.exit_code(), 0) << run.err;
  const std::regex discovered(
      R"re(\{ "type": "test", "event": "discovered", "name": "(\w+)", "ignore": false, "ignore_message": "", )re"
      R"re("source_path": "crates/vrk-runtime/tests/hardware_e2e.cpp", "start_line": (\d+), "start_col": (\d+), )re"
      R"re("end_line": (\d+), "end_col": (\d+) \})re");
  std::vector<Position> listed;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    // The suite's closing line is passed over here; a test line of an unexpected shape is skipped
    // too and shows as a short count below.
    if (!std::regex_match(line, match, discovered)) continue;
    EXPECT_EQ(match[2], match[4]) << line;
    listed.push_back({match[1], static_cast<unsigned>(std::stoul(match[2])),
                      static_cast<unsigned>(std::stoul(match[3])), static_cast<unsigned>(std::stoul(match[5]))});
  }
  ASSERT_EQ(listed.size(), 18u) << run.out;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].name, declared[i].name) << "listing order must be ascending by name";
    EXPECT_EQ(listed[i].line, declared[i].line) << listed[i].name;
    EXPECT_EQ(listed[i].start_col, 4u) << listed[i].name;
    EXPECT_EQ(listed[i].start_col, declared[i].start_col) << listed[i].name;
    EXPECT_EQ(listed[i].end_col, declared[i].end_col) << listed[i].name;
  }
  EXPECT_THAT(run.out, HasSubstr("{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 18, \"benchmarks\": 0, "
                                 "\"total\": 18, \"ignored\": 0 }\n"));
}

}  // namespace
