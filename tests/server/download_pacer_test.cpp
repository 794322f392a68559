/*
 * Tests DownloadPacer, which decides what a download sends and when. start gives the announcement
 * and chunk 0. tick gives resends that are due, and onAck and onRequest give the chunks they
 * unlock. complete, drained, idle and windowOpen report where the transfer stands. Every test
 * drives one pacer with time points derived from a single base instant, so the timing is exact and
 * nothing sleeps.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "server/download_pacer.h"

namespace pellar::server {
namespace {

using Chunks = std::vector<uint32_t>;

// Builds the settings from the window size, a 100 ms value, the resend limit and a 5 s value. The
// tests treat 100 ms as the resend delay, because a tick at 50 ms sends nothing and one at 100 ms
// resends. They treat 5 s as the idle timeout.
PacerSettings settings(uint32_t window = 4, int maxResends = 2) {
    return PacerSettings{window, milliseconds(100), maxResends, seconds(5)};
}

TEST(serverDownloadPacer, SendsOnlyTheAnnouncementAndChunkZeroUntilAnAck) {
    TimePoint t = Clock::now();
    DownloadPacer p(10, settings());
    auto first = p.start(t);
    EXPECT_TRUE(first.announce);
    EXPECT_EQ(first.chunks, Chunks{0});
    // At 50 ms no resend of chunk 0 is due yet, and nothing else may go before its ack.
    EXPECT_TRUE(p.tick(t + milliseconds(50)).empty());
    auto opened = p.onAck(0, t + milliseconds(60));
    EXPECT_FALSE(opened.announce);
    EXPECT_EQ(opened.chunks, (Chunks{1, 2, 3, 4}));  // a window of 4
    EXPECT_TRUE(p.windowOpen());
}

TEST(serverDownloadPacer, ResendsChunkZeroWithTheAnnouncementThenOpensAnyway) {
    TimePoint t = Clock::now();
    DownloadPacer p(3, settings(4, 2));
    p.start(t);
    for (int i = 1; i <= 2; ++i) {
        // Ticks at 100 ms and 200 ms each resend chunk 0 with the announcement, using up the two
        // resends that settings(4, 2) allows.
        auto again = p.tick(t + milliseconds(100 * i));
        EXPECT_TRUE(again.announce) << i;
        EXPECT_EQ(again.chunks, Chunks{0}) << i;
    }
    // Out of resends: the window opens and the rest goes; chunk 0 is left to a request.
    auto rest = p.tick(t + milliseconds(300));
    EXPECT_FALSE(rest.announce);
    EXPECT_EQ(rest.chunks, (Chunks{1, 2}));
    EXPECT_TRUE(p.windowOpen());
}

TEST(serverDownloadPacer, TheWindowRefillsAsAcksComeAndNeverHoldsMore) {
    TimePoint t = Clock::now();
    DownloadPacer p(20, settings(4));
    p.start(t);
    p.onAck(0, t);
    std::vector<bool> sent(20, false);
    // Chunks 1 to 4 were released by the ack of chunk 0, so they start out marked. Any chunk that
    // a later ack refills must be a new one.
    for (uint32_t i = 1; i <= 4; ++i) sent[i] = true;
    for (uint32_t i = 1; i < 20; ++i) {
        for (uint32_t c : p.onAck(i, t).chunks) {
            EXPECT_FALSE(sent[c]) << "sent twice without a timeout: " << c;
            sent[c] = true;
        }
        // After every ack, the count of unacknowledged chunks stays within the window of 4.
        EXPECT_LE(p.inFlight(), 4u);
    }
    EXPECT_TRUE(p.complete());
    EXPECT_TRUE(p.drained());
    // Chunk 0 is skipped because its sending was never recorded in the sent vector.
    EXPECT_TRUE(std::all_of(sent.begin() + 1, sent.end(), [](bool b) { return b; }));
}

TEST(serverDownloadPacer, AnUnackedChunkIsResentABoundedNumberOfTimes) {
    TimePoint t = Clock::now();
    DownloadPacer p(3, settings(4, 3));
    p.start(t);
    p.onAck(0, t);  // 1 and 2 go out
    // With 3 chunks, acking 0 releases 1 and 2. Acking 2 leaves chunk 1 as the only one
    // outstanding.
    p.onAck(2, t);
    int resends = 0;
    // Ten 100 ms steps offer far more chances to resend than the limit of 3, so the count shows
    // the cap.
    for (int step = 1; step <= 10; ++step) {
        for (uint32_t c : p.tick(t + milliseconds(100 * step)).chunks) {
            EXPECT_EQ(c, 1u);
            ++resends;
        }
    }
    EXPECT_EQ(resends, 3);
    // Drained but not complete: nothing is left to send on its own, yet chunk 1 was never
    // acknowledged.
    EXPECT_TRUE(p.drained());
    EXPECT_FALSE(p.complete());
    // A lost ack (the client holds the chunk but will not ack a duplicate) costs only
    // the resends; the client asks for what it lacks.
    auto asked = p.onRequest(Chunks{1, 7}, t + seconds(2));
    EXPECT_EQ(asked.chunks, Chunks{1});  // 7 is out of range
    p.onAck(1, t + seconds(2));
    EXPECT_TRUE(p.complete());
}

TEST(serverDownloadPacer, ARequestForAnAckedChunkSendsItAgain) {
    TimePoint t = Clock::now();
    DownloadPacer p(2, settings());
    p.start(t);
    p.onAck(0, t);
    p.onAck(1, t);
    ASSERT_TRUE(p.complete());
    // A request overrides the acknowledged state: the chunk goes out again and complete turns
    // false until it is acked anew.
    EXPECT_EQ(p.onRequest(Chunks{0}, t).chunks, Chunks{0});
    EXPECT_FALSE(p.complete());
}

TEST(serverDownloadPacer, IdleAfterNoAckOrRequestForTheTimeout) {
    TimePoint t = Clock::now();
    DownloadPacer p(5, settings());
    p.start(t);
    // Exactly 5 s after start the pacer is not yet idle, so the timeout must be exceeded, not just
    // reached.
    EXPECT_FALSE(p.idle(t + seconds(5)));
    p.onAck(0, t + seconds(4));
    // The ack at 4 s restarts the idle clock. At 8 s only 4 s have passed since it, and at 10 s 6
    // s have passed, which exceeds the 5 s timeout.
    EXPECT_FALSE(p.idle(t + seconds(8)));
    EXPECT_TRUE(p.idle(t + seconds(10)));
}

TEST(serverDownloadPacer, AnEmptyFileIsOnlyAnnounced) {
    // Zero chunks: the pacer is complete as soon as the announcement goes.
    DownloadPacer p(0, settings());
    auto s = p.start(Clock::now());
    EXPECT_TRUE(s.announce);
    EXPECT_TRUE(s.chunks.empty());
    EXPECT_TRUE(p.complete());
}

TEST(serverDownloadPacer, ServingRequestsOnlySendsWhatIsAsked) {
    TimePoint t = Clock::now();
    // A pacer made with forRequests never sends on its own, so even a tick a second later is
    // empty.
    auto p = DownloadPacer::forRequests(100, settings(), t);
    EXPECT_TRUE(p.tick(t + seconds(1)).empty());
    EXPECT_EQ(p.onRequest(Chunks{5, 50}, t).chunks, (Chunks{5, 50}));
    EXPECT_FALSE(p.complete());
    p.onAck(5, t);
    p.onAck(50, t);
    EXPECT_TRUE(p.complete());
}

}  // namespace
}  // namespace pellar::server
