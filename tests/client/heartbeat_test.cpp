// Keep-alive: heartbeats on a steady cadence, and the watchdog's limit.
#include <gtest/gtest.h>

#include "client/liveness.h"
#include "client_fixture.h"

namespace pellar::testing {
namespace {

using HeartbeatTest = ClientFixture;

// The boundary is strict: a silence exactly equal to the limit is still alive, one nanosecond more
// is a timeout, and values a second or more either side confirm the direction.
TEST(LivenessRule, ExactlyTheLimitIsNotATimeout) {
    const TimePoint now = Clock::now();
    const Duration limit = seconds(45);
    EXPECT_FALSE(silenceExceeded(now, now - limit, limit));
    EXPECT_TRUE(silenceExceeded(now, now - limit - std::chrono::nanoseconds(1), limit));
    EXPECT_FALSE(silenceExceeded(now, now - seconds(44), limit));
    EXPECT_TRUE(silenceExceeded(now, now - seconds(50), limit));
}

// Default-constructed Timings must carry the protocol values; every other test starts from
// quietTimings() and shrinks only the fields it exercises.
TEST(LivenessRule, TheProgramRunsOnTheProtocolTimings) {
    const Timings t;
    EXPECT_EQ(t.heartbeatPeriod, seconds(15));
    EXPECT_EQ(t.livenessTick, seconds(5));
    EXPECT_EQ(t.livenessLimit, seconds(45));
    EXPECT_EQ(t.handshakeTimeout, seconds(3));
    EXPECT_EQ(t.keyExchangeTimeout, seconds(3));
}

TEST_F(HeartbeatTest, OneSealedHeartbeatPerPeriodAndNoneAtTheStart) {
    Timings t = quietTimings();
    t.heartbeatPeriod = milliseconds(100);
    // With a 100 ms period the first heartbeat may not arrive before about 80 ms, which proves
    // none is sent at connect time.
    connectAndRun(true, t);
    const TimePoint start = Clock::now();
    std::vector<Duration> arrivals;
    for (int i = 0; i < 5; ++i) {
        auto raw = peer.receiveRaw(seconds(1));
        ASSERT_TRUE(raw);
        // Every heartbeat on the wire is exactly 29 bytes and must open with the peer's keys to
        // the single heartbeat code and nothing else.
        EXPECT_EQ(raw->size(), 29u);
        auto opened = peer.keys().Decrypt(*raw);
        ASSERT_TRUE(opened.ok());
        EXPECT_EQ(opened.value(), Bytes{CMD_HEARTBEAT});
        arrivals.push_back(Clock::now() - start);
    }
    EXPECT_GE(arrivals.front(), milliseconds(80));
    // Five ticks of 100 ms: about half a second, with no ticks made up or skipped.
    EXPECT_GE(arrivals.back(), milliseconds(450));
    EXPECT_LE(arrivals.back(), milliseconds(750));
}

TEST_F(HeartbeatTest, SilentServerTimesOutWithTheLimitInTheMessage) {
    Timings t = quietTimings();
    t.livenessTick = milliseconds(50);
    t.livenessLimit = milliseconds(300);
    // The start time is taken before connecting, so the measured time includes the connect. A 300
    // ms limit checked every 50 ms should end the run between 300 and 600 ms.
    const TimePoint start = Clock::now();
    connectAndRun(true, t);
    ASSERT_TRUE(waitRunReturned(seconds(3)));
    const Duration took = Clock::now() - start;
    EXPECT_GE(took, milliseconds(300));
    EXPECT_LE(took, milliseconds(600));
    ASSERT_TRUE(output.waitFor("Disconnecting from server...\n"));
    const std::string text = output.text();
    // The timeout line follows the connect output directly, with a blank line between, and states
    // the configured limit in milliseconds.
    EXPECT_NE(text.find("'.\n\nConnection to server timed out. No response for over 300ms.\n"
                        "Disconnecting from server...\n"),
              std::string::npos)
        << text;
}

// One way for the peer to send a single datagram; the name becomes the test instance's suffix.
struct KeepAlive {
    const char* name;
    std::function<void(TestPeer&)> sendOne;
};

class KeepAliveTest : public ClientFixture, public ::testing::WithParamInterface<KeepAlive> {};

TEST_P(KeepAliveTest, AnyDatagramReadCountsAsActivity) {
    Timings t = quietTimings();
    t.livenessTick = milliseconds(50);
    t.livenessLimit = milliseconds(300);
    connectAndRun(true, t);
    // Eight sends 100 ms apart span 800 ms, well past the 300 ms limit, so the client survives
    // only if each read resets the watchdog.
    for (int i = 0; i < 8; ++i) {
        GetParam().sendOne(peer);
        std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_FALSE(client->quitRaised());
    EXPECT_EQ(output.count("timed out"), 0u);
    // Then silence: the watchdog ends it.
    EXPECT_TRUE(waitRunReturned(seconds(2)));
    EXPECT_TRUE(output.waitFor("No response for over 300ms.\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, KeepAliveTest,
    ::testing::Values(KeepAlive{"ServerHeartbeat", [](TestPeer& p) { p.send(Bytes{CMD_SERVER_HEARTBEAT}); }},
                      KeepAlive{"EmptyDatagram", [](TestPeer& p) { p.sendRaw(Bytes{}); }},
                      KeepAlive{"DatagramThatDoesNotOpen", [](TestPeer& p) { p.sendRaw(asBytes("garbage")); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeartbeatTest, QuitFromElsewhereStopsBothTasks) {
    Timings t = quietTimings();
    t.heartbeatPeriod = milliseconds(100);
    t.livenessTick = milliseconds(50);
    t.livenessLimit = milliseconds(400);
    connectAndRun(true, t);
    // The kick arrives right after connecting. The 600 ms wait covers six heartbeat periods and
    // exceeds the 400 ms limit, so either task outliving the quit would show.
    peer.send(Bytes{CMD_DISCONNECT});
    ASSERT_TRUE(waitRunReturned(seconds(2)));
    // Neither a heartbeat nor a timeout message follows the kick.
    EXPECT_FALSE(peer.receiveRaw(milliseconds(600)));
    EXPECT_EQ(output.count("timed out"), 0u);
}

}  // namespace
}  // namespace pellar::testing
