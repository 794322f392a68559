// The key-value store behind /store, /retrieve and /list: one SQLite file, shared by
// every user. Every statement binds its values as parameters.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

struct sqlite3;

namespace pellar::server {

constexpr size_t MAX_STORE_KEY = 64;      // bytes
constexpr size_t MAX_STORE_VALUE = 4096;  // bytes
constexpr size_t MAX_STORE_ROWS = 10000;

class Store {
public:
    static Result<std::unique_ptr<Store>> open(const std::filesystem::path& file);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Keeps `value` under `key`, replacing what was there. Refused when a new key
    // would pass MAX_STORE_ROWS.
    Status put(const std::string& key, const std::string& value);
    Result<std::optional<std::string>> get(const std::string& key);
    // The keys in order, at most `limit` of them, and how many there are in all.
    struct Keys {
        std::vector<std::string> keys;
        size_t total = 0;
    };
    Result<Keys> keys(size_t limit);

private:
    explicit Store(sqlite3* db) : db_(db) {}
    Error sqlError(const std::string& what) const;

    sqlite3* db_;
};

}  // namespace pellar::server
