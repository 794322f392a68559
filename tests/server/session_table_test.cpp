/*
 * Tests of the session table: opening sessions keyed by peer text, guest naming, case-insensitive
 * renaming, replacing a peer's session on a repeated open even at capacity, and expiry by silence.
 * Each test builds its own table with a capacity and one fixed time point, so expiry checks use
 * exact offsets.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "loopback.h"
#include "server/session_table.h"

namespace pellar::server {
namespace {

Session* openAt(SessionTable& t, uint16_t port, TimePoint now) {
    auto r = t.open(testing::loopbackAddress(port), "127.0.0.1:" + std::to_string(port), now);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : nullptr;
}

TEST(serverSessionTable, NewSessionsAreGuestsWithDistinctNames) {
    SessionTable t(8);
    TimePoint now = Clock::now();
    Session* a = openAt(t, 1, now);
    // Taking "guest2" before b opens means b must still get a guest-prefixed name that differs
    // from a's and can be found by name.
    ASSERT_EQ(t.rename(*a, "guest2"), SessionTable::Rename::Done);
    Session* b = openAt(t, 2, now);  // its own number is taken by a
    EXPECT_NE(b->name, a->name);
    // rfind with position 0 tests only for the "guest" prefix.
    EXPECT_EQ(b->name.rfind("guest", 0), 0u);
    EXPECT_EQ(t.findByName(b->name), b);
}

TEST(serverSessionTable, NamesAreUniqueWithoutRegardToCase) {
    SessionTable t(8);
    TimePoint now = Clock::now();
    Session* a = openAt(t, 1, now);
    Session* b = openAt(t, 2, now);
    EXPECT_EQ(t.rename(*a, "Alice"), SessionTable::Rename::Done);
    EXPECT_EQ(t.rename(*b, "alice"), SessionTable::Rename::Taken);
    // Renaming to the identical name is Unchanged, but the same name in another case is Done
    // rather than Taken, since only a's own name matches it.
    EXPECT_EQ(t.rename(*a, "Alice"), SessionTable::Rename::Unchanged);
    EXPECT_EQ(t.rename(*a, "ALICE"), SessionTable::Rename::Done);  // one's own name in another case
    EXPECT_EQ(t.findByName("alice"), a);
    // Removing a frees its name, so b may now take it.
    t.remove(a->peer);
    EXPECT_EQ(t.rename(*b, "alice"), SessionTable::Rename::Done);
}

TEST(serverSessionTable, ASecondHandshakeReplacesTheSessionEvenWhenFull) {
    // With capacity 2, port 3 is refused, but port 1 opening again replaces its session: it gets a
    // fresh guest name, "alice" is released, and the size stays 2.
    SessionTable t(2);
    TimePoint now = Clock::now();
    Session* a = openAt(t, 1, now);
    openAt(t, 2, now);
    t.rename(*a, "alice");
    EXPECT_FALSE(t.open(testing::loopbackAddress(3), "127.0.0.1:3", now).ok());
    Session* again = openAt(t, 1, now);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again->name, "alice");
    EXPECT_EQ(t.findByName("alice"), nullptr);
    EXPECT_EQ(t.size(), 2u);
}

TEST(serverSessionTable, ExpiresOnlyThoseSilentPastTheTimeout) {
    SessionTable t(8);
    TimePoint start = Clock::now();
    openAt(t, 1, start);
    Session* b = openAt(t, 2, start);
    // At +46 s, b has been silent 16 s while a has been silent 46 s; at +45 s, a's silence equals
    // the timeout and is not yet past it.
    b->lastHeard = start + seconds(30);
    EXPECT_TRUE(t.expire(start + seconds(45), seconds(45)).empty());  // not more than 45 s yet
    auto gone = t.expire(start + seconds(46), seconds(45));
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0]->peer, "127.0.0.1:1");
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.find("127.0.0.1:2"), b);
}

}  // namespace
}  // namespace pellar::server
