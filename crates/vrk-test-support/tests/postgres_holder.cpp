// Starts a private PostgreSQL server, prints its pid and waits, for the
// test that kills this process and then looks for the server.
#include <unistd.h>

#include <cstdio>

#include "vrk/testing/postgres.h"

int main() {
  const vrk::testing::PostgresServer server;
  std::printf("%d\n", static_cast<int>(server.pid()));
  std::fflush(stdout);
  while (true) pause();
}
