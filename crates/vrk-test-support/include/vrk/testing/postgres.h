// A private PostgreSQL server for the tests and benchmarks that need a real
// one: Debian's server programs, a cluster made with initdb in a scratch
// folder, listening on a free port of 127.0.0.1 only, run as `nobody` when
// the tests run as root. It is stopped by its pid when the object goes,
// also when the test fails, and gets SIGKILL from the kernel if the test
// process dies first, so no server outlives its test. One thread owns a
// PostgresServer; any thread may connect to it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "vrk/base/process.h"
#include "vrk/testing/scratch_folder.h"

namespace vrk::testing {

class PostgresServer {
 public:
  // Starts the server with `settings` ("name=value", passed as -c) on top of
  // the private ones, and waits until it accepts connections. Throws
  // std::runtime_error, with the server's log, when it cannot start.
  explicit PostgresServer(const std::vector<std::string>& settings = {"fsync=off"});
  // Fast shutdown (SIGINT), SIGKILL if it has not ended 30 s later.
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;
  PostgresServer(PostgresServer&&) = delete;
  PostgresServer& operator=(PostgresServer&&) = delete;

  pid_t pid() const { return server_.pid(); }
  int port() const { return port_; }
  // The URL of `database`, as libpq and vrk-lab take it.
  std::string url(const std::string& database = "postgres") const;
  // Creates the empty database `name` and returns its URL.
  std::string create_database(const std::string& name);
  // Runs `sql` on the database at `url`: each row of its result as one line,
  // the columns separated by `|`, NULL as an empty text. Throws
  // std::runtime_error with the server's message when it fails.
  std::vector<std::string> query(const std::string& url, const std::string& sql) const;

 private:
  ScratchFolder folder_;
  std::string bin_;
  // Prepended to each server program's command: dropping root to nobody.
  std::vector<std::string> as_user_;
  int port_ = 0;
  base::Child server_;
};

}  // namespace vrk::testing
