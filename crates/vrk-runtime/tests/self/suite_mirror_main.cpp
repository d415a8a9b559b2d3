// The suite's catalogue (names, source positions, kinds, order) with bodies
// that pass at once, so that the harness's selection, filtering, listing and
// report counts can be checked end to end on the real catalogue without a
// card or a runner.
#include <vector>

#include "vrk/runtime/catalogue.h"

namespace {

void passes() {}

}  // namespace

int main() {
  std::vector<vrk::harness::TestEntry> entries(vrk::e2e::catalogue().begin(), vrk::e2e::catalogue().end());
  for (vrk::harness::TestEntry& entry : entries) entry.run = vrk::harness::run_body<passes>;
  vrk::harness::test_main(entries);
}
