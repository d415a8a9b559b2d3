// The store's tables, version by version, in the SQL both SQLite and
// PostgreSQL take; the two differences are written as {ID}, how a run's id
// is generated, and {KEYED}, what makes a table stored in its primary key's
// order. README.md ("The store's tables") describes them.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vrk::lab {

// The statements that take a store from version N - 1 to N, N from 1.
std::span<const std::span<const std::string_view>> schema_steps();

// The schema version this program writes: the number of steps.
int current_schema_version();

// `statement` with {ID} replaced by `id` and {KEYED} by `keyed`.
std::string for_dialect(std::string_view statement, std::string_view id, std::string_view keyed);

}  // namespace vrk::lab
