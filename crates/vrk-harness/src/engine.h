// What a test engine (a build system, a CI fan-out) asks of a run besides
// the console report: a copy of the JUnit document in a file, a marker file
// that is there only while the run is on, and a file that says sharding is
// understood. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "report.h"
#include "vrk/base/file.h"

namespace vrk::harness {

// A formatter that hands every event to `console` and then to `copy`, and
// answers with what `console` answered. Both must outlive it.
std::unique_ptr<Formatter> make_tee_formatter(Formatter& console, Formatter& copy);

// Creates the file at `path` if it is missing (read and write for everybody,
// less the umask), leaving its content as it is, and sets its times to now:
// 0, or the errno of the failing call.
int touch_file(const std::string& path);

// Writes `document` to `path` through a temporary file in the same folder
// renamed into place, so that a reader sees the whole document or none (a
// FIFO or a device is written in place, waiting on it as long as `give_up`
// allows): 0, or the errno of the failing call (ECANCELED when given up).
int write_file_whole(const std::string& path, std::string_view document, base::GiveUp give_up = {});

}  // namespace vrk::harness
