// Choosing and opening a store; see vrk/lab/store.h.
#include "stores.h"

namespace vrk::lab {

// A flag wins even when it is empty, while an empty VRK_LAB_DB counts as unset and falls through
// to a file in the working directory.
std::string store_url(const std::optional<std::string>& flag, const base::Environment& env) {
  if (flag) return *flag;
  if (auto db = env.get("VRK_LAB_DB"); db && !db->empty()) return std::string(*db);
  return "vrk-lab.sqlite";
}

bool is_postgresql(std::string_view url) { return url.starts_with("postgresql://") || url.starts_with("postgres://"); }

// Whatever lacks both PostgreSQL prefixes is opened as an SQLite path, a mistyped scheme included.
Result<std::unique_ptr<Store>, StoreError> open_store(const std::string& url) {
  if (is_postgresql(url)) return open_postgresql_store(url);
  return open_sqlite_store(url);
}

StoreError newer_schema(int version, const std::string& store) {
  return {store + ": schema version " + std::to_string(version) + " is newer than this vrk-lab's (" +
          std::to_string(current_schema_version()) + "): use a newer vrk-lab"};
}

}  // namespace vrk::lab
