/*
 * Checks UploadWindow, the sender's bookkeeping for an upload of a fixed number of chunks. admit
 * calls back with each chunk that may be sent now, up to 64 past the window start. onAck records
 * an acknowledgement and slides the start past the contiguous acknowledged prefix. retransmit
 * resends unacknowledged admitted chunks, each at most MAX_RETRANSMISSIONS times. silentFor and
 * exhausted tell the caller when to give up. Every call takes the time as an argument, so the
 * tests drive a fixed clock from T0 instead of sleeping.
 */
#include "protocol/upload_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace pellar {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// A fixed starting time point, so that every later time is an exact offset from it.
const TimePoint T0 = fromNanos(1'000'000'000'000);

std::vector<uint32_t> range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> out;
    for (uint32_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

// Collects the indices admit hands to its callback, in the order given.
std::vector<uint32_t> admitted(UploadWindow& w) {
    std::vector<uint32_t> sent;
    w.admit([&](uint32_t i) { sent.push_back(i); });
    return sent;
}

std::vector<uint32_t> retransmitted(UploadWindow& w, TimePoint now) {
    std::vector<uint32_t> sent;
    w.retransmit(now, [&](uint32_t i) { sent.push_back(i); });
    return sent;
}

TEST(UploadWindow, AdmitsAtMostSixtyFourChunks) {
    UploadWindow w(100, T0);
    // With 100 chunks, the first admit gives 0 to 63. The second gives nothing because the window
    // is full.
    EXPECT_EQ(admitted(w), range(0, 64));
    EXPECT_THAT(admitted(w), IsEmpty());
    EXPECT_EQ(w.windowStart(), 0u);
    EXPECT_EQ(w.windowEnd(), 64u);
    EXPECT_FALSE(w.complete());
}

TEST(UploadWindow, SlidesOnlyPastAContiguousAcknowledgedPrefix) {
    UploadWindow w(100, T0);
    admitted(w);

    // Acks for 1 and 2 leave the start at 0 while 0 is unacknowledged. Once 0 is acked, 0 to 2 are
    // contiguous, so the start moves to 3 and 64 to 66 are admitted.
    w.onAck(1, T0 + 1s);
    w.onAck(2, T0 + 2s);
    EXPECT_EQ(w.windowStart(), 0u);
    EXPECT_THAT(admitted(w), IsEmpty());

    w.onAck(0, T0 + 3s);
    EXPECT_EQ(w.windowStart(), 3u);
    EXPECT_THAT(admitted(w), ElementsAre(64u, 65u, 66u));
    EXPECT_EQ(w.windowEnd(), 67u);

    // A repeated acknowledgement moves nothing; it only restarts the silence timer.
    const TimePoint later = T0 + 10s;
    w.onAck(1, later);
    EXPECT_EQ(w.windowStart(), 3u);
    EXPECT_THAT(admitted(w), IsEmpty());
    // Silence counts only when strictly more than the limit has passed since the last ack: exactly
    // 2s is false, 2s+1ns is true.
    EXPECT_FALSE(w.silentFor(later + 2s, 2s));
    EXPECT_TRUE(w.silentFor(later + 2s + 1ns, 2s));
}

TEST(UploadWindow, CompletesWhenEveryChunkIsAcknowledgedInAnyOrder) {
    UploadWindow w(130, T0);
    std::vector<uint32_t> sent;
    TimePoint now = T0;
    // With 130 chunks, round 1 admits 0 to 63, round 2 admits 64 to 127, and round 3 admits 128
    // and 129. Ten rounds only caps the loop.
    for (int round = 0; round < 10 && !w.complete(); ++round) {
        auto batch = admitted(w);
        sent.insert(sent.end(), batch.begin(), batch.end());
        // Acknowledge newest first: the window moves only with the last, oldest one.
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
            now += 1ms;
            w.onAck(*it, now);
        }
    }
    EXPECT_TRUE(w.complete());
    EXPECT_EQ(sent, range(0, 130));
    EXPECT_EQ(w.windowStart(), 130u);
    EXPECT_EQ(w.windowEnd(), 130u);
    // Nothing was ever retransmitted, so nothing is exhausted.
    EXPECT_FALSE(w.exhausted());
}

TEST(UploadWindow, SilenceCountsOnlyPastTheLimit) {
    UploadWindow w(10, T0);
    admitted(w);
    EXPECT_FALSE(w.silentFor(T0, 1s));
    EXPECT_FALSE(w.silentFor(T0 + 1s, 1s));
    EXPECT_TRUE(w.silentFor(T0 + 1s + 1ns, 1s));

    // The ack for 5 restarts the timer even though 0 is unacknowledged and the window does not
    // move.
    w.onAck(5, T0 + 3s);
    EXPECT_FALSE(w.silentFor(T0 + 4s, 1s));
    EXPECT_TRUE(w.silentFor(T0 + 4s + 1ns, 1s));
}

TEST(UploadWindow, RetransmitsUnacknowledgedChunksAtMostFiveTimes) {
    // With 1 and 3 acked, each pass resends 0, 2 and 4. After MAX_RETRANSMISSIONS passes, no tries
    // remain.
    UploadWindow w(5, T0);
    admitted(w);
    w.onAck(1, T0);
    w.onAck(3, T0);

    TimePoint now = T0;
    for (int pass = 1; pass <= UploadWindow::MAX_RETRANSMISSIONS; ++pass) {
        EXPECT_FALSE(w.exhausted()) << "before pass " << pass;
        now += 2s;
        EXPECT_THAT(retransmitted(w, now), ElementsAre(0u, 2u, 4u)) << "pass " << pass;
        // A pass restarts the timer as an acknowledgement would.
        EXPECT_FALSE(w.silentFor(now + 1s, 1s));
        EXPECT_TRUE(w.silentFor(now + 1s + 1ns, 1s));
    }
    EXPECT_TRUE(w.exhausted());
    EXPECT_THAT(retransmitted(w, now + 2s), IsEmpty());
    EXPECT_FALSE(w.complete());

    // A late acknowledgement still counts; the rest stay exhausted.
    w.onAck(0, now + 3s);
    EXPECT_EQ(w.windowStart(), 2u);
    EXPECT_TRUE(w.exhausted());
}

TEST(UploadWindow, RetransmissionCountsArePerChunk) {
    // Only the 64 admitted chunks of 70 are ever retransmitted.
    UploadWindow w(70, T0);
    admitted(w);
    TimePoint now = T0;
    for (int pass = 0; pass < UploadWindow::MAX_RETRANSMISSIONS; ++pass) {
        now += 1s;
        EXPECT_EQ(retransmitted(w, now), range(0, 64));
    }
    EXPECT_TRUE(w.exhausted());

    // The window slides by one: the newly admitted chunk has all its tries left.
    w.onAck(0, now);
    EXPECT_THAT(admitted(w), ElementsAre(64u));
    EXPECT_FALSE(w.exhausted());
    EXPECT_THAT(retransmitted(w, now + 1s), ElementsAre(64u));
}

TEST(UploadWindow, EmptyFileIsCompleteAtOnce) {
    // Zero chunks means complete at once, and an ack for 0 is out of range, so nothing changes.
    UploadWindow w(0, T0);
    EXPECT_TRUE(w.complete());
    EXPECT_THAT(admitted(w), IsEmpty());
    EXPECT_THAT(retransmitted(w, T0 + 1s), IsEmpty());
    EXPECT_FALSE(w.exhausted());
    w.onAck(0, T0 + 2s);
    EXPECT_TRUE(w.complete());
    EXPECT_EQ(w.windowStart(), 0u);
}

TEST(UploadWindow, OutOfRangeAckCountsForTheTimerOnly) {
    UploadWindow w(10, T0);
    EXPECT_EQ(admitted(w), range(0, 10));
    // Acks at or past the total leave the window where it is but restart the silence timer.
    for (uint32_t index : {10u, 11u, 0xFFFFFFFFu}) {
        const TimePoint at = T0 + 5s;
        w.onAck(index, at);
        EXPECT_EQ(w.windowStart(), 0u);
        EXPECT_FALSE(w.silentFor(at + 1s, 1s));
    }
    // No real chunk was acked, so all ten are resent.
    EXPECT_EQ(retransmitted(w, T0 + 10s), range(0, 10));
}

TEST(UploadWindow, AckForAChunkNotYetSentDoesNotSkipIt) {
    // An acknowledgement can name a chunk that was never sent (a stray datagram, or
    // one left over from an earlier upload). That chunk must still be sent, and the
    // upload is not complete without it.
    UploadWindow w(65, T0);
    EXPECT_EQ(admitted(w), range(0, 64));
    // This ack for 64 arrives before chunk 64 was admitted. After 0 to 63 are acked, 64 must still
    // be admitted and acked before the upload completes.
    w.onAck(64, T0 + 1s);
    for (uint32_t i = 0; i < 64; ++i) w.onAck(i, T0 + 2s);
    EXPECT_LE(w.windowStart(), w.windowEnd());
    EXPECT_FALSE(w.complete());
    EXPECT_THAT(admitted(w), ElementsAre(64u));
    w.onAck(64, T0 + 3s);
    EXPECT_TRUE(w.complete());
}

}  // namespace
}  // namespace pellar
