/*
 * Tests LossProxy, a UDP relay placed between a client socket and a server socket that can drop,
 * duplicate and reorder datagrams. relay wires the three together: the server listens first, the
 * proxy forwards to the server's address, and the client dials the proxy. drain collects the first
 * byte of each datagram that arrives before a deadline. The tests cover fault-free forwarding in
 * both directions, fault rates and their repeatability under one seed, and the proxy going quiet
 * after its lifetime.
 */
#include <gtest/gtest.h>

#include <vector>

#include "net/udp_socket.h"
#include "server/tools/loss_proxy.h"

namespace pellar::server {
namespace {

// The members are destroyed in reverse order, so the client goes first and the server last.
struct Relay {
    std::unique_ptr<UdpSocket> server;
    std::unique_ptr<LossProxy> proxy;
    std::unique_ptr<UdpSocket> client;
};

Relay relay(LossSettings settings) {
    Relay r;
    auto s = UdpSocket::listen("127.0.0.1:0");
    EXPECT_TRUE(s.ok());
    r.server = std::move(s.value());
    // A 1 MiB receive buffer leaves room for a burst of up to 200 datagrams to queue before drain
    // reads them.
    r.server->growReceiveBuffer(1 << 20);
    auto p = LossProxy::start("127.0.0.1:0", r.server->localAddress(), settings);
    EXPECT_TRUE(p.ok());
    r.proxy = std::move(p.value());
    auto c = UdpSocket::dial(r.proxy->address());
    EXPECT_TRUE(c.ok());
    r.client = std::move(c.value());
    r.client->growReceiveBuffer(1 << 20);
    return r;
}

// Reads datagrams for up to `wait`, giving their first bytes.
std::vector<uint8_t> drain(UdpSocket& s, Duration wait, sockaddr_storage* from = nullptr) {
    std::vector<uint8_t> firsts;
    uint8_t buffer[64];
    // One deadline covers the whole drain, so it ends no later than `wait` after it started.
    s.setReadDeadline(Clock::now() + wait);
    while (true) {
        sockaddr_storage peer{};
        auto got = s.recvFrom(buffer, sizeof buffer, peer);
        // Any failed read, the passing deadline included, ends the drain.
        if (!got.ok()) break;
        // Only the last sender is kept. On the server side that is the proxy's upstream address.
        if (from != nullptr) *from = peer;
        firsts.push_back(buffer[0]);
    }
    return firsts;
}

TEST(serverLossProxy, WithoutFaultsEveryDatagramPassesBothWaysInOrder) {
    auto r = relay(LossSettings{});
    std::vector<uint8_t> sent;
    for (uint8_t i = 0; i < 50; ++i) {
        uint8_t d[1] = {i};
        ASSERT_FALSE(r.client->send(d));
        sent.push_back(i);
    }
    sockaddr_storage upstream{};
    // The server sees the proxy as its peer, and replies sent there must be relayed back to the
    // client.
    EXPECT_EQ(drain(*r.server, milliseconds(200), &upstream), sent);
    for (uint8_t i : sent) {
        uint8_t d[1] = {i};
        ASSERT_FALSE(r.server->sendTo(d, upstream));
    }
    EXPECT_EQ(drain(*r.client, milliseconds(200)), sent);
    // 50 datagrams each way make 100 forwarded.
    EXPECT_EQ(r.proxy->counts().forwarded, 100u);
}

TEST(serverLossProxy, FaultsFollowTheirRatesAndTheSeed) {
    auto run = [](LossSettings settings) {
        auto r = relay(settings);
        for (int i = 0; i < 200; ++i) {
            uint8_t d[1] = {static_cast<uint8_t>(i)};
            (void)r.client->send(d);
        }
        auto got = drain(*r.server, milliseconds(600));
        return std::make_pair(got, r.proxy->counts());
    };
    LossSettings lossy;
    lossy.drop = 0.25;
    lossy.duplicate = 0.1;
    lossy.reorder = 0.1;
    lossy.seed = 7;
    // Held datagrams go out behind the next one, not on a timer, so the run is the
    // same every time (the burst takes far less than this).
    lossy.reorderHold = milliseconds(300);
    auto [first, counts] = run(lossy);
    // 200 datagrams at a drop rate of 0.25 give about 50 drops, and the bounds allow 25 to 75.
    EXPECT_GT(counts.dropped, 25u);
    EXPECT_LT(counts.dropped, 75u);
    EXPECT_GT(counts.duplicated, 4u);
    EXPECT_GT(counts.reordered, 4u);
    // Each drop removes one arrival and each duplicate adds one. A reorder changes only the order.
    EXPECT_EQ(first.size(), 200 - counts.dropped + counts.duplicated);
    EXPECT_FALSE(std::is_sorted(first.begin(), first.end()));
    // A second relay with the same settings must deliver the exact same byte sequence.
    EXPECT_EQ(run(lossy).first, first) << "the same seed gives the same faults";

    LossSettings dropAll;
    dropAll.drop = 1;
    EXPECT_TRUE(run(dropAll).first.empty());
}

TEST(serverLossProxy, StopsForwardingAfterItsLifetime) {
    LossSettings brief;
    brief.lifetime = milliseconds(100);
    auto r = relay(brief);
    ::usleep(200000);
    uint8_t d[1] = {1};
    ASSERT_FALSE(r.client->send(d));
    EXPECT_TRUE(drain(*r.server, milliseconds(100)).empty());
}

}  // namespace
}  // namespace pellar::server
