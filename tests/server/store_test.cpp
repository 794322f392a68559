/*
 * Tests of Store, a key-value file opened at a path. In these tests put gives a falsy value on
 * success, get gives a Result holding an optional that is empty for a missing key, and keys(limit)
 * gives the sorted keys up to the limit plus the total count.
 */
#include <gtest/gtest.h>

#include "server/store.h"
#include "temp_dir.h"

namespace pellar::server {
namespace {

using testing::TempDir;

// Returns nullptr on failure after logging the error message, so the caller's ASSERT_TRUE stops
// the test.
std::unique_ptr<Store> openAt(const std::filesystem::path& file) {
    auto s = Store::open(file);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    return s.ok() ? std::move(s.value()) : nullptr;
}

TEST(serverStore, KeepsValuesAcrossReopeningAndReplacesOnPut) {
    TempDir dir;
    auto file = dir.path() / "kv.sqlite3";
    {
        auto s = openAt(file);
        ASSERT_TRUE(s);
        EXPECT_FALSE(s->put("k", "first"));
        // A second put to the same key replaces the value rather than failing.
        EXPECT_FALSE(s->put("k", "second"));
        EXPECT_FALSE(s->put("other", "x"));
    }
    // The first store was destroyed at the end of the block above, so these reads show what
    // reached the file.
    auto s = openAt(file);
    ASSERT_TRUE(s);
    auto got = s->get("k");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), std::optional<std::string>("second"));
    auto missing = s->get("nope");
    ASSERT_TRUE(missing.ok());
    // A missing key is a successful lookup with an empty optional, not an error.
    EXPECT_FALSE(missing.value());
}

// Values hold both quote kinds and a NUL byte and differ per key, so values are checked as binary
// data too.
std::string valueFor(const std::string& key) { return key + " ' \" " + std::string(1, '\0') + " end"; }

TEST(serverStore, HostileKeysAndValuesAreJustData) {
    TempDir dir;
    auto s = openAt(dir.path() / "kv.sqlite3");
    ASSERT_TRUE(s);
    // The key with an embedded NUL is built with an explicit length of 3, since a plain literal
    // would stop at the NUL; others are raw high bytes, a multibyte character and wildcard
    // characters.
    const std::string hostile[] = {
        "'; DROP TABLE kv; --", "\" OR 1=1", "key?", "?1", std::string("a\0b", 3), "\xff\xfe", "💾", "%", "_",
    };
    for (const std::string& k : hostile) {
        std::string value = valueFor(k);
        ASSERT_FALSE(s->put(k, value)) << k;
        auto got = s->get(k);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got.value(), std::optional<std::string>(value)) << k;
    }
    auto keys = s->keys(100);
    ASSERT_TRUE(keys.ok());
    // A total equal to the array's count shows that no two keys were stored as one.
    EXPECT_EQ(keys.value().total, std::size(hostile));
    // LIKE-style wildcards match nothing but themselves.
    EXPECT_EQ(s->get("%").value(), std::optional<std::string>(valueFor("%")));
    // "a" is absent, so the "a\0b" key was not cut short at its NUL.
    EXPECT_EQ(s->get("a").value(), std::nullopt);
}

TEST(serverStore, ListsKeysInOrderUpToALimit) {
    TempDir dir;
    auto s = openAt(dir.path() / "kv.sqlite3");
    ASSERT_TRUE(s);
    // Keys are inserted out of order, so the sorted listing below comes from the store itself.
    for (const char* k : {"pear", "apple", "fig"}) ASSERT_FALSE(s->put(k, "1"));
    auto all = s->keys(10);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all.value().keys, (std::vector<std::string>{"apple", "fig", "pear"}));
    auto some = s->keys(2);
    ASSERT_TRUE(some.ok());
    EXPECT_EQ(some.value().keys.size(), 2u);
    // The limit caps the returned keys, but total still counts every key.
    EXPECT_EQ(some.value().total, 3u);
}

TEST(serverStore, AFolderThatCannotHoldTheFileIsAnError) {
    // The parent directory is not expected to exist, so opening fails and the error names "open
    // store".
    auto s = Store::open("/nonexistent-dir-for-pellar/kv.sqlite3");
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find("open store"), std::string::npos);
}

}  // namespace
}  // namespace pellar::server
