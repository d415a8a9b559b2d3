// What the two stores share inside the unit: how each is opened and the
// error of a schema newer than this program's.
#pragma once

#include <memory>
#include <string>

#include "schema.h"
#include "vrk/lab/rows.h"
#include "vrk/lab/store.h"

namespace vrk::lab {

Result<std::unique_ptr<Store>, StoreError> open_sqlite_store(const std::string& path);
Result<std::unique_ptr<Store>, StoreError> open_postgresql_store(const std::string& url);

// "<store>: schema version 3 is newer than this vrk-lab's (1): use a newer vrk-lab"
StoreError newer_schema(int version, const std::string& store);

}  // namespace vrk::lab
