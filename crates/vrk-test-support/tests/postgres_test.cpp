// The private PostgreSQL server: it serves, runs as nobody under root, is
// gone once its owner is, and is gone too when its owner is killed.
#include "vrk/testing/postgres.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "vrk/testing/processes.h"
#include "vrk/testing/program.h"

namespace vrk::testing {
namespace {

// The real user id of process `pid`, from /proc.
int uid_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (status >> word) {
    if (word == "Uid:") {
      int uid = -1;
      status >> uid;
      return uid;
    }
  }
  return -1;
}

TEST(PostgresServer, ServesItsOwnDatabasesAndStopsWithItsOwner) {
  pid_t pid = 0;
  {
    PostgresServer server;
    pid = server.pid();
    const std::string url = server.create_database("probe");
    EXPECT_EQ(server.query(url, "SELECT 1 + 1, NULL, 'a'"), std::vector<std::string>{"2||a"});
    EXPECT_EQ(server.query(url, "SHOW listen_addresses"), std::vector<std::string>{"127.0.0.1"});
    if (geteuid() == 0) {
      EXPECT_NE(uid_of(pid), 0);
    }
    EXPECT_THROW(server.query(url, "SELECT * FROM missing"), std::runtime_error);
  }
  EXPECT_TRUE(has_ended(pid));
}

TEST(PostgresServer, EndsWhenTheProcessThatStartedItIsKilled) {
  pid_t server = 0;
  const Ran ran = run_program({.path = VRK_POSTGRES_HOLDER,
                               .on_start =
                                   [&](pid_t holder) {
                                     // The server is the holder's child.
                                     for (int i = 0; i < 600 && server == 0; ++i) {
                                       std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                       for (const ProcessStat& child : children_of(holder)) {
                                         if (child.name == "postgres") server = child.pid;
                                       }
                                     }
                                     // Give it time to be ready, then kill the holder.
                                     std::this_thread::sleep_for(std::chrono::seconds(1));
                                     kill(holder, SIGKILL);
                                   },
                               .give_up = std::chrono::minutes(2)});
  EXPECT_EQ(ran.signal(), SIGKILL);
  ASSERT_NE(server, 0) << ran.err;
  EXPECT_TRUE(ends_within(server, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace vrk::testing
