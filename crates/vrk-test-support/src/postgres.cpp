// The private PostgreSQL server; see vrk/testing/postgres.h.
#include "vrk/testing/postgres.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "vrk/base/fd.h"
#include "vrk/base/os_error.h"
#include "vrk/testing/text.h"

namespace vrk::testing {
namespace {

// The newest server of Debian's packages: /usr/lib/postgresql/<major>/bin.
std::string server_bin() {
  const std::filesystem::path root = "/usr/lib/postgresql";
  int best = -1;
  std::error_code error;
  // With an error_code a missing root gives an empty loop rather than a filesystem_error, so it
  // ends in the clearer exception below.
  for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // Compared as numbers, not as text: of 9 and 15 the newer is 15, though "9" sorts after "15".
    // A version folder without the server program is passed over.
    if (std::filesystem::exists(entry.path() / "bin/postgres") && std::stoi(name) > best) best = std::stoi(name);
  }
  if (best < 0) throw std::runtime_error("no PostgreSQL server in /usr/lib/postgresql (Debian's postgresql package)");
  return (root / std::to_string(best) / "bin").string();
}

// A port of 127.0.0.1 that nothing listened on a moment ago.
int free_port() {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The zeroed address asks for port 0, which lets the kernel choose a free one; getsockname then
  // tells which. The socket closes on return, so that the server can bind the port itself.
  if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("find a free port: " + base::os_error_text(errno));
  }
  return ntohs(address.sin_port);
}

// For the texts of exceptions: a log that cannot be read must not replace the failure being
// reported with one of its own.
std::string log_of(const std::string& path) {
  try {
    return file_text(path);
  } catch (const std::runtime_error&) {
    return "(no log)";
  }
}

// Owns one libpq connection. PQconnectdb gives an object to be freed with PQfinish even when
// connecting fails, so the user checks PQstatus first.
struct Connection {
  PGconn* conn;
  explicit Connection(const std::string& url) : conn(PQconnectdb(url.c_str())) {}
  ~Connection() { PQfinish(conn); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&&) = delete;
  Connection& operator=(Connection&&) = delete;
};

}  // namespace

PostgresServer::PostgresServer(const std::vector<std::string>& settings) : folder_("vrk-postgres"), bin_(server_bin()) {
  if (geteuid() == 0) {
    // The server refuses to run as root: it runs as nobody, in a folder
    // nobody owns. setpriv sets the parent-death signal again after the
    // change of user, which clears it.
    passwd entry{};
    passwd* nobody = nullptr;
    std::vector<char> buffer(16384);
    // getpwnam_r returns 0 with a null result when there is no such user, so both are checked.
    if (getpwnam_r("nobody", &entry, buffer.data(), buffer.size(), &nobody) != 0 || nobody == nullptr) {
      throw std::runtime_error("no user nobody to run the PostgreSQL server as");
    }
    // Must come before initdb, which runs as nobody and creates the data folder in here.
    if (chown(folder_.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      throw std::runtime_error("chown " + folder_.path() + ": " + base::os_error_text(errno));
    }
    as_user_ = {"/usr/bin/setpriv",
                "--reuid=" + std::to_string(nobody->pw_uid),
                "--regid=" + std::to_string(nobody->pw_gid),
                "--clear-groups",
                "--pdeathsig=SIGKILL",
                "--"};
  }
  // Puts the setpriv words, if there are any, before the command. Under root words[0] is then
  // setpriv and the server program follows the "--"; otherwise as_user_ is empty and words[0] is
  // the program itself.
  auto command = [&](std::vector<std::string> words) {
    words.insert(words.begin(), as_user_.begin(), as_user_.end());
    base::Command c{.path = words[0], .args = {words.begin() + 1, words.end()}};
    return c;
  };
  const std::string data = folder_ / "data";
  const std::string init_log = folder_ / "initdb.log";
  {
    base::UniqueFd log(::open(init_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // The superuser is the vrk that url() and the ping name, and trust lets it in without a
    // password, which is why the URLs carry none. The C locale keeps sorting the same on every
    // machine.
    base::Command init = command({bin_ + "/initdb", "-D", data, "-U", "vrk", "-A", "trust", "-E", "UTF8", "--locale=C",
                                  "--no-sync", "--no-instructions"});
    init.stdout_to = base::Stream::to(log.get());
    init.stderr_to = base::Stream::to(log.get());
    init.environment = base::Environment::of({{"PATH", "/usr/bin:/bin"}});
    const auto status = base::run(init);
    if (!status || *status != 0) throw std::runtime_error("initdb failed:\n" + log_of(init_log));
  }
  const std::string server_log = folder_ / "server.log";
  // Six starts at most: a lost port is tried again while tries is 0 to 4, and the sixth failure
  // throws. Each start takes a new port and empties the log, so the search for "could not bind"
  // sees this start alone.
  for (int tries = 0;; ++tries) {
    port_ = free_port();
    std::vector<std::string> words = {bin_ + "/postgres",
                                      "-D",
                                      data,
                                      "-p",
                                      std::to_string(port_),
                                      "-c",
                                      "listen_addresses=127.0.0.1",
                                      "-c",
                                      "unix_socket_directories=",
                                      "-c",
                                      "logging_collector=off"};
    // PostgreSQL takes the last value given for a setting, so the caller's can replace those
    // above.
    for (const std::string& setting : settings) {
      words.push_back("-c");
      words.push_back(setting);
    }
    base::UniqueFd log(::open(server_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    base::Command start = command(words);
    start.stdout_to = base::Stream::to(log.get());
    start.stderr_to = base::Stream::to(log.get());
    start.environment = base::Environment::of({{"PATH", "/usr/bin:/bin"}});
    // Covers an owner that is killed and so never runs the destructor.
    start.die_with_parent = true;
    auto child = base::spawn(start);
    if (!child) throw std::runtime_error("start postgres: " + base::os_error_text(child.error()));
    server_ = std::move(*child);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::string ping = "host=127.0.0.1 port=" + std::to_string(port_) + " user=vrk dbname=postgres";
    bool ready = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (PQping(ping.c_str()) == PQPING_OK) {
        ready = true;
        break;
      }
      // Both the pause between two pings and the early way out: a server that has ended stops the
      // wait at once rather than after 60 seconds.
      if (server_.ended_within(std::chrono::milliseconds(50))) break;
    }
    if (ready) return;
    // Reached when the server ended by itself and when it was not ready in time. It has to be gone
    // before the next start, which uses the same data folder.
    static_cast<void>(server_.signal(SIGKILL));
    static_cast<void>(server_.wait());
    const std::string text = log_of(server_log);
    // Another process may have taken the port between the probe and the
    // server's bind.
    if (text.find("could not bind") != std::string::npos && tries < 5) continue;
    throw std::runtime_error("the PostgreSQL server did not start:\n" + text);
  }
}

PostgresServer::~PostgresServer() {
  if (server_.reaped() || server_.pid() == 0) return;
  // SIGINT is PostgreSQL's fast shutdown, which breaks off open sessions; SIGTERM would wait for
  // the clients to leave. The server is reaped before this body ends, and so before folder_ is
  // destroyed and its files are removed.
  static_cast<void>(server_.signal(SIGINT));
  if (!server_.ended_within(std::chrono::seconds(30))) static_cast<void>(server_.signal(SIGKILL));
  static_cast<void>(server_.wait());
}

std::string PostgresServer::url(const std::string& database) const {
  return "postgresql://vrk@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::string PostgresServer::create_database(const std::string& name) {
  // The quotes keep the name's case. Unquoted, Probe would become probe, and the URL returned
  // would name a database that does not exist.
  query(url(), "CREATE DATABASE \"" + name + "\"");
  return url(name);
}

// Each call has a connection of its own, so a SET or a temporary table does not last until the
// next call. A row becomes its columns joined with '|', and a NULL looks like an empty text: 2,
// NULL and 'a' give "2||a".
std::vector<std::string> PostgresServer::query(const std::string& url, const std::string& sql) const {
  const Connection connection(url);
  if (PQstatus(connection.conn) != CONNECTION_OK) {
    throw std::runtime_error("connect to " + url + ": " + PQerrorMessage(connection.conn));
  }
  // The server's notices (a database dropped that was not there) are not
  // the test's output.
  PQsetNoticeProcessor(
      connection.conn, [](void*, const char*) {}, nullptr);
  // Of several statements in `sql`, PQexec returns the result of the last one. A command without
  // rows passes the check below and gives an empty vector.
  PGresult* result = PQexec(connection.conn, sql.c_str());
  const ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    // Copied before PQclear, which frees the message along with the result.
    std::string message = PQresultErrorMessage(result);
    PQclear(result);
    throw std::runtime_error(sql + ": " + message);
  }
  std::vector<std::string> rows;
  for (int row = 0; row < PQntuples(result); ++row) {
    std::string line;
    for (int column = 0; column < PQnfields(result); ++column) {
      if (column > 0) line += '|';
      line += PQgetvalue(result, row, column);
    }
    rows.push_back(std::move(line));
  }
  PQclear(result);
  return rows;
}

}  // namespace vrk::testing
