// The test listing. Called on the harness's main thread only.
#include "report.h"

namespace vrk::harness {

IoResult list_tests(Output& out, const Settings&, std::span<const TestEntry* const>) { return out.flush(); }

}  // namespace vrk::harness
