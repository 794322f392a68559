// Sessions between the real programs: chat, every console command, and the operator.
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace pellar::e2e {
namespace {

TEST(Chat, BroadcastsAndPrivateMessagesReachTheRightPeople) {
    TempDir dir;
    ServerProcess server(dir.path() / "data");
    ASSERT_FALSE(server.address().empty()) << server.log().text();
    ClientProcess alice(server.address(), "alice", dir.path() / "alice");
    ClientProcess bob(server.address(), "bob", dir.path() / "bob");
    ClientProcess carol(server.address(), "carol", dir.path() / "carol");
    ASSERT_TRUE(alice.connected());
    ASSERT_TRUE(bob.connected());
    ASSERT_TRUE(carol.connected());

    // A broadcast reaches every other session, never its sender.
    alice.send("Apples for everyone");
    EXPECT_TRUE(bob.out().waitFor("\r<alice> Apples for everyone\n> "));
    EXPECT_TRUE(carol.out().waitFor("\r<alice> Apples for everyone\n> "));
    EXPECT_EQ(alice.reply("/echo after"), "[echo] after");
    EXPECT_EQ(alice.out().count("<alice>"), 0u) << alice.out().text();

    // Private messages both ways, seen by their recipient alone.
    EXPECT_EQ(alice.reply("/msg bob psst, bob"), "[server] message sent to bob");
    EXPECT_TRUE(bob.out().waitFor("\r*alice* psst, bob\n> "));
    EXPECT_EQ(bob.reply("/msg alice Pears at noon"), "[server] message sent to alice");
    EXPECT_TRUE(alice.out().waitFor("\r*bob* Pears at noon\n> "));
    EXPECT_EQ(carol.reply("/echo still here"), "[echo] still here");
    EXPECT_EQ(carol.out().count("psst"), 0u);
    EXPECT_EQ(carol.out().count("Pears"), 0u);

    EXPECT_EQ(alice.reply("/msg dave are you there?"), "[error] no user named dave is online");

    // A name in use is refused whatever its case; the session keeps its own name.
    for (const std::string taken : {"alice", "ALICE", "Bob"}) {
        auto refused = carol.reply("/username " + taken);
        ASSERT_TRUE(refused) << taken;
        EXPECT_TRUE(wildcardMatch(*refused, "[error] the name * is taken; pick another")) << *refused;
    }
    EXPECT_EQ(bob.reply("/msg carol did that work?"), "[server] message sent to carol");
    EXPECT_TRUE(carol.out().waitFor("\r*bob* did that work?\n> "));
    auto users = alice.reply("/users");
    ASSERT_TRUE(users);
    EXPECT_TRUE(wildcardMatch(*users, "[users] 3 users online: *")) << *users;
    for (const char* name : {"alice (you)", "bob", "carol"}) EXPECT_NE(users->find(name), std::string::npos) << *users;

    for (ClientProcess* c : {&alice, &bob, &carol}) EXPECT_EQ(c->quit(), 0) << c->name();
}

// Every command's reply as the client prints it. Echoed and reversed text that starts
// with a byte the client reads as a message code (A, B, @, P) must still print as text.
TEST(Commands, EveryCommandIsAnsweredAndPrintedAsText) {
    TempDir dir;
    ServerProcess server(dir.path() / "data");
    ASSERT_FALSE(server.address().empty()) << server.log().text();
    ClientProcess alice(server.address(), "alice", dir.path() / "alice");
    ASSERT_TRUE(alice.connected());

    struct Case {
        std::string line;
        std::string reply;  // '*' any text, '#' a number
    };
    const Case cases[] = {
        {"/help", "[help] commands:\n*/send PATH*/get NAME*/delete NAME*"},
        {"/version", "[server] pellar-server #.#.#"},
        {"/status", "[status] 1 user online*; you are alice, encrypted"},
        {"/time", "[time] #-#-# #:#:# UTC"},
        {"/users", "[users] 1 user online: alice (you)"},
        {"/echo Apple", "[echo] Apple"},
        {"/echo Banana split", "[echo] Banana split"},
        {"/echo @home", "[echo] @home"},
        {"/echo Pear", "[echo] Pear"},
        {"/reverse elppA", "[reverse] Apple"},
        {"/reverse ananaB", "[reverse] Banana"},
        {"/reverse emoh@", "[reverse] @home"},
        {"/reverse raeP", "[reverse] Pear"},
        {"/reverse añb", "[reverse] bña"},
        {"/roll 2d6", "[dice] 2d6: # + # = #"},
        {"/roll 0d0", "[error] *"},
        {"/8ball Will it rain?", "[8ball] *"},
        {"/store Apple red and round", "[store] saved Apple"},
        {"/retrieve Apple", "[store] Apple = red and round"},
        {"/retrieve Pear", "[error] nothing is stored under Pear"},
        {"/list", "[store] 1 key: Apple"},
        {"/listfiles", "[files] no files stored"},
        {"/get Absent", "[error] no file named Absent"},
        {"/username server", "[error] cannot use that name: *reserved"},
        {"/username Alicia", "[server] you are now Alicia"},
        {"/users", "[users] 1 user online: Alicia (you)"},
    };
    for (const Case& k : cases) {
        auto reply = alice.reply(k.line);
        ASSERT_TRUE(reply) << "no reply to " << k.line << "; the client printed:\n" << alice.out().text();
        EXPECT_TRUE(wildcardMatch(*reply, k.reply)) << k.line << " -> " << *reply;
    }

    // /ping waits for its own reply, so the pong is not printed as text afterwards.
    ASSERT_TRUE(alice.sendAndWait("/ping", "Pong received in "));
    EXPECT_EQ(alice.reply("/echo after the ping"), "[echo] after the ping");
    EXPECT_EQ(alice.out().count("pong"), 0u) << alice.out().text();
    EXPECT_EQ(alice.out().count("Could not decrypt"), 0u);
    EXPECT_EQ(alice.quit(), 0);
}

TEST(Operator, AnnouncementsReachEveryoneAndAKickEndsTheClient) {
    TempDir dir;
    ServerProcess server(dir.path() / "data");
    ASSERT_FALSE(server.address().empty()) << server.log().text();
    ClientProcess alice(server.address(), "alice", dir.path() / "alice");
    ClientProcess bob(server.address(), "bob", dir.path() / "bob");
    ASSERT_TRUE(alice.connected());
    ASSERT_TRUE(bob.connected());

    server.command("/users");
    ASSERT_TRUE(server.console().waitFor("2 users online:\n"));
    EXPECT_TRUE(server.console().waitFor("  bob  127.0.0.1:"));
    EXPECT_TRUE(server.console().waitFor("  alice  127.0.0.1:"));

    server.command("/announce Pizza at noon, all welcome");
    EXPECT_TRUE(server.console().waitFor("announced to 2 sessions\n"));
    for (ClientProcess* c : {&alice, &bob}) {
        EXPECT_TRUE(c->out().waitFor("\r[SERVER ANNOUNCEMENT]: Pizza at noon, all welcome\n")) << c->name();
    }

    server.command("/kick bob");
    EXPECT_TRUE(server.console().waitFor("kicked bob\n"));
    EXPECT_EQ(bob.process().wait(seconds(3)), 0);
    EXPECT_TRUE(bob.out().waitFor(
        "\r❌ You have been disconnected from the server.\nReason: You were kicked by an administrator.\n"
        "Disconnecting from server...\n"));
    // The rest carry on without bob.
    EXPECT_EQ(alice.reply("/users"), "[users] 1 user online: alice (you)");
    EXPECT_EQ(alice.reply("/msg bob are you gone?"), "[error] no user named bob is online");
    EXPECT_EQ(alice.out().count("disconnected"), 0u);

    EXPECT_EQ(alice.quit(), 0);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_TRUE(server.log().waitFor("kick session"));
}

}  // namespace
}  // namespace pellar::e2e
