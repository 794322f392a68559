/*
 * Keeps a string key-value table in a SQLite database file and creates the table on first open.
 * Each call prepares its statements afresh, and the Statement unique_ptr finalizes them when the
 * call returns. put checks the row cap only for keys that are new and then upserts. get and keys
 * read values by byte count.
 */
#include "server/store.h"

#include <sqlite3.h>

namespace pellar::server {
namespace {

struct StatementFree {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFree>;

// A failed prepare leaves raw null, which is why callers test the Statement before using it.
Statement prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    return Statement(raw);
}

bool bindText(sqlite3_stmt* s, int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, and the explicit length keeps any embedded NUL
    // bytes.
    return sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

std::string columnText(sqlite3_stmt* s, int column) {
    // Reading as a blob with its byte count keeps the value from being cut at a NUL; a null
    // pointer gives an empty string.
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s, column));
    int n = sqlite3_column_bytes(s, column);
    return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
}

}  // namespace

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    // NOMUTEX leaves serializing use of the connection to the caller.
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // A handle from a failed open must still be closed, and sqlite3_close accepts a null one.
        sqlite3_close(db);
        return Error("open store " + file.string() + ": " + message);
    }
    // Store owns db from here on, so an error below closes it through the destructor.
    std::unique_ptr<Store> store(new Store(db));
    // A statement waits up to 2000 ms on a locked database before failing as busy.
    sqlite3_busy_timeout(db, 2000);
    char* message = nullptr;
    rc = sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)",
                      nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return Error("open store " + file.string() + ": " + text);
    }
    return store;
}

Store::~Store() { sqlite3_close(db_); }

Error Store::sqlError(const std::string& what) const { return Error(what + ": " + sqlite3_errmsg(db_)); }

Status Store::put(const std::string& key, const std::string& value) {
    auto exists = get(key);
    if (!exists.ok()) return exists.error();
    if (!exists.value()) {
        auto count = prepare(db_, "SELECT COUNT(*) FROM kv");
        if (!count || sqlite3_step(count.get()) != SQLITE_ROW) return sqlError("count keys");
        // At the cap, storing a new key fails, while overwriting an existing key still succeeds.
        if (static_cast<size_t>(sqlite3_column_int64(count.get(), 0)) >= MAX_STORE_ROWS) {
            return Error("the store is full (" + std::to_string(MAX_STORE_ROWS) + " keys)");
        }
    }
    // ?2 is reused in the update clause, so one binding serves both the insert and the update.
    auto s = prepare(db_, "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2");
    if (!s || !bindText(s.get(), 1, key) || !bindText(s.get(), 2, value)) return sqlError("store");
    if (sqlite3_step(s.get()) != SQLITE_DONE) return sqlError("store");
    return std::nullopt;
}

Result<std::optional<std::string>> Store::get(const std::string& key) {
    auto s = prepare(db_, "SELECT value FROM kv WHERE key = ?1");
    if (!s || !bindText(s.get(), 1, key)) return sqlError("retrieve");
    int rc = sqlite3_step(s.get());
    // No row is a success with an empty optional, which keeps it distinct from a read error.
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    if (rc != SQLITE_ROW) return sqlError("retrieve");
    return std::optional<std::string>(columnText(s.get(), 0));
}

Result<Store::Keys> Store::keys(size_t limit) {
    Keys out;
    auto count = prepare(db_, "SELECT COUNT(*) FROM kv");
    if (!count || sqlite3_step(count.get()) != SQLITE_ROW) return sqlError("list keys");
    // The total is counted separately so callers can tell how many keys the limit cut off.
    out.total = static_cast<size_t>(sqlite3_column_int64(count.get(), 0));
    auto s = prepare(db_, "SELECT key FROM kv ORDER BY key LIMIT ?1");
    if (!s || sqlite3_bind_int64(s.get(), 1, static_cast<sqlite3_int64>(limit)) != SQLITE_OK) {
        return sqlError("list keys");
    }
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) out.keys.push_back(columnText(s.get(), 0));
    if (rc != SQLITE_DONE) return sqlError("list keys");
    return out;
}

}  // namespace pellar::server
