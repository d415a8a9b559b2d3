// The store's tables, version by version, in the SQL both SQLite and
// PostgreSQL take; the one difference, how a run's id is generated, is
// written as {ID}. README.md ("The store's tables") describes them.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vrk::lab {

// The statements that take a store from version N - 1 to N, N from 1.
std::span<const std::span<const std::string_view>> schema_steps();

// The schema version this program writes: the number of steps.
int current_schema_version();

// `statement` with {ID} replaced by `id`.
std::string with_id_type(std::string_view statement, std::string_view id);

}  // namespace vrk::lab
