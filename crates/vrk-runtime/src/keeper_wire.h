// What the suite and its runner keeper say to each other. The suite holds a
// control socket (SOCK_SEQPACKET) to the keeper; each launch sends on it one
// message whose descriptors are the launch's channel (a SOCK_STREAM
// socketpair end), the runner's standard streams and the card's lock file,
// then writes the launch request on the channel. Everything else about that
// runner goes over its channel as frames: a 32-bit length, then the body,
// whose first byte says what it is.
//   suite -> keeper   'L' request: args, then environment entries
//                     'K' signal: a signal number, for the whole tree
//   keeper -> suite   'F' failed: the errno of the start
//                     'E' ended: the runner's pid and wait status, CPU times
//                         and the processes it left behind
// The keeper says one of the two, once, and then closes its end, so the
// channel is readable exactly when the runner's tree has ended (or never
// started) and stays so; a launch does not wait for its runner's start.
// Numbers are in the host's byte order: both ends run on one host. Pure
// functions; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vrk/runtime/keeper.h"

namespace vrk::e2e::keeper {

// A frame's body may be no longer (a request carries an environment).
inline constexpr std::size_t kMaxFrame = 64U << 20U;

// The control message's flags: which descriptors follow the channel.
inline constexpr std::uint8_t kHasStdin = 1;
inline constexpr std::uint8_t kHasStdout = 2;
inline constexpr std::uint8_t kHasStderr = 4;
inline constexpr std::uint8_t kHasLock = 8;

struct Request {
  std::vector<std::string> args;     // argv, argv[0] first; the path is argv[0]
  std::vector<std::string> entries;  // the environment, "NAME=value" in order
};

struct Signal {
  int signo = 0;
};

struct Failed {
  int error = 0;
};

using e2e::Leftover;

struct Ended {
  pid_t pid = 0;                   // the runner's
  int status = 0;                  // the runner's raw wait status
  std::int64_t runner_cpu_ns = 0;  // user and system time of the runner and what it left
  std::int64_t keeper_cpu_ns = 0;  // the keeper's own time since its previous report
  std::vector<Leftover> leftovers;
  bool operator==(const Ended&) const = default;
};

using Message = std::variant<Request, Signal, Failed, Ended>;

// The frame of `message`, length first.
std::string encode(const Message& message);

// What a buffer of received bytes holds first.
struct Decoded {
  std::optional<Message> message;  // nullopt: the frame is not complete yet
  std::size_t used = 0;            // bytes of the buffer the frame took
};

// The first frame of `buffer`, or the reason it is not a frame ("frame of
// 70000000 bytes", "truncated ended message", ...).
std::variant<Decoded, std::string> decode(std::string_view buffer);

}  // namespace vrk::e2e::keeper
