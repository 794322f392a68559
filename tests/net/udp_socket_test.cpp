// Reading and sending many datagrams per system call on loopback: nothing lost,
// reordered or misattributed, cut-short datagrams marked, and waits that end on
// their deadline or on close().
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/udp_socket.h"

namespace pellar {
namespace {

using namespace std::chrono_literals;

constexpr auto PROMPTLY = 5s;

std::unique_ptr<UdpSocket> listening() {
    auto s = UdpSocket::listen("127.0.0.1:0");
    EXPECT_TRUE(s.ok()) << s.error().message();
    return std::move(s.value());
}

std::unique_ptr<UdpSocket> dialing(const std::string& address) {
    auto s = UdpSocket::dial(address);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return std::move(s.value());
}

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string text(ByteView data) { return std::string(data.begin(), data.end()); }

// Datagrams sent on loopback are queued by the time the send returns, so one read
// takes all of them that fit, and the next read the rest.
TEST(DatagramBatch, OneReadTakesEveryQueuedDatagramInOrderWithItsSender) {
    auto server = listening();
    auto first = dialing(server->localAddress());
    auto second = dialing(server->localAddress());
    for (int i = 0; i < 6; ++i) {
        UdpSocket& from = i % 2 == 0 ? *first : *second;
        ASSERT_FALSE(from.send(bytes("datagram " + std::to_string(i))));
    }

    DatagramBatch batch(4, 64);
    auto got = server->recvBatch(batch);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got.value(), 4u);
    ASSERT_EQ(batch.count(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(text(batch.datagram(i)), "datagram " + std::to_string(i));
        EXPECT_FALSE(batch.truncated(i));
        const UdpSocket& from = i % 2 == 0 ? *first : *second;
        EXPECT_EQ(formatAddress(batch.peer(i)), from.localAddress());
    }
    got = server->recvBatch(batch);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(batch.count(), 2u);
    EXPECT_EQ(text(batch.datagram(0)), "datagram 4");
    EXPECT_EQ(text(batch.datagram(1)), "datagram 5");
    EXPECT_EQ(formatAddress(batch.peer(1)), second->localAddress());
}

TEST(DatagramBatch, DatagramLongerThanItsSlotIsMarkedAndCut) {
    auto server = listening();
    auto client = dialing(server->localAddress());
    ASSERT_FALSE(client->send(bytes(std::string(9, 'x'))));
    ASSERT_FALSE(client->send(bytes("12345678")));
    ASSERT_FALSE(client->send(bytes("")));

    DatagramBatch batch(8, 8);
    ASSERT_TRUE(server->recvBatch(batch).ok());
    ASSERT_EQ(batch.count(), 3u);
    EXPECT_TRUE(batch.truncated(0));
    EXPECT_EQ(text(batch.datagram(0)), std::string(8, 'x'));
    EXPECT_FALSE(batch.truncated(1));
    EXPECT_EQ(text(batch.datagram(1)), "12345678");
    EXPECT_FALSE(batch.truncated(2));
    EXPECT_TRUE(batch.datagram(2).empty());
}

TEST(DatagramBatch, ReadWaitsForTheFirstDatagramThenForTheDeadline) {
    auto server = listening();
    auto client = dialing(server->localAddress());
    DatagramBatch batch(4, 64);

    auto reader = std::async(std::launch::async, [&] { return server->recvBatch(batch); });
    std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(client->send(bytes("late")));
    ASSERT_EQ(reader.wait_for(PROMPTLY), std::future_status::ready) << "the read slept through a datagram";
    auto got = reader.get();
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(batch.count(), 1u);
    EXPECT_EQ(text(batch.datagram(0)), "late");

    const TimePoint start = Clock::now();
    server->setReadDeadline(start + 60ms);
    got = server->recvBatch(batch);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "read: i/o timeout");
    EXPECT_GE(Clock::now() - start, 60ms);
    EXPECT_EQ(batch.count(), 0u);
}

TEST(DatagramBatch, CloseEndsABlockedRead) {
    auto server = listening();
    DatagramBatch batch(4, 64);
    auto reader = std::async(std::launch::async, [&] { return server->recvBatch(batch); });
    std::this_thread::sleep_for(30ms);
    server->close();
    ASSERT_EQ(reader.wait_for(PROMPTLY), std::future_status::ready) << "close() left the read blocked";
    auto got = reader.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "read: use of closed network connection");
}

// More datagrams than one system call takes, both to fixed peers and on a
// connected socket; every one arrives once, in order.
TEST(SendBatch, EveryDatagramArrivesOnceInOrder) {
    auto server = listening();
    server->growReceiveBuffer(1 << 20);
    auto client = dialing(server->localAddress());

    std::vector<Bytes> datagrams;
    for (int i = 0; i < 100; ++i) datagrams.push_back(bytes("up " + std::to_string(i)));
    ASSERT_FALSE(client->sendBatch(std::span<const Bytes>(datagrams)));

    DatagramBatch batch(128, 64);
    std::vector<std::string> received;
    sockaddr_storage clientAddress{};
    server->setReadDeadline(Clock::now() + PROMPTLY);
    for (int reads = 0; reads < 100 && received.size() < 100; ++reads) {
        ASSERT_TRUE(server->recvBatch(batch).ok());
        for (size_t i = 0; i < batch.count(); ++i) received.push_back(text(batch.datagram(i)));
        clientAddress = batch.peer(0);
    }
    ASSERT_EQ(received.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(received[i], "up " + std::to_string(i));

    std::vector<Outgoing> replies;
    for (int i = 0; i < 70; ++i) replies.push_back(Outgoing{clientAddress, bytes("down " + std::to_string(i))});
    ASSERT_FALSE(server->sendBatch(std::span<const Outgoing>(replies)));
    received.clear();
    client->setReadDeadline(Clock::now() + PROMPTLY);
    for (int reads = 0; reads < 70 && received.size() < 70; ++reads) {
        ASSERT_TRUE(client->recvBatch(batch).ok());
        for (size_t i = 0; i < batch.count(); ++i) received.push_back(text(batch.datagram(i)));
    }
    ASSERT_EQ(received.size(), 70u);
    for (int i = 0; i < 70; ++i) EXPECT_EQ(received[i], "down " + std::to_string(i));
}

TEST(SendBatch, ClosedSocketSendsNothing) {
    auto server = listening();
    auto client = dialing(server->localAddress());
    client->close();
    std::vector<Bytes> datagrams{bytes("a")};
    auto err = client->sendBatch(std::span<const Bytes>(datagrams));
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), "write: use of closed network connection");
}

}  // namespace
}  // namespace pellar
