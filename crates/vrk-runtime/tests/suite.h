// What the suite's test bodies see: the launch machinery, each test's
// launches, the derived parameters, the libraries they use, and HW(name), the
// one declaration form of a test body. HW puts the name at column 4 of its
// line and records that line in <name>_line for the catalogue.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "catalogue.h"
#include "launch.h"
#include "launches.h"
#include "scenario.h"
#include "vrk/base/environment.h"
#include "vrk/base/os_error.h"
#include "vrk/exchange.h"
#include "vrk/harness.h"
#include "vrk/package.h"

namespace vrk::e2e {

using base::Environment;
using base::os_error_text;
using exchange::debug_string;
using harness::fail;
using harness::run_body;
using harness::TestEntry;
using harness::TestFn;
using harness::TestKind;
using package::debug_string;
using package::ProfileReport;

}  // namespace vrk::e2e

#define HW(name)                                         \
  void name();                                           \
  inline constexpr std::uint32_t name##_line = __LINE__; \
  void name()
