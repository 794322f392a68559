/*
 * Plays the server side of the protocol over one UDP socket on an ephemeral loopback port. The
 * most recent sender is the only reply destination. The handshake and the key exchange are served
 * in that order. After serveKeyExchange passes, send seals and receive opens every datagram with
 * the peer's own keys. A failed gtest ASSERT returns only from the helper that raised it.
 */
#include "support/test_peer.h"

#include <gtest/gtest.h>

#include "protocol/codes.h"
#include "protocol/messages.h"

namespace pellar::testing {

TestPeer::TestPeer() {
    auto socket = UdpSocket::listen("127.0.0.1:0");
    if (!socket.ok()) {
        ADD_FAILURE() << socket.error().message();
        std::abort();
    }
    socket_ = std::move(socket.value());
    socket_->growReceiveBuffer(4 * 1024 * 1024);
    address_ = socket_->localAddress();
    auto keys = EncryptionManager::NewEncryptionManager();
    keys_ = std::move(keys.value());
}

std::optional<Bytes> TestPeer::receiveRaw(Duration timeout) {
    Bytes buffer(65536);
    // Each receive sets a fresh deadline, and a timeout or an error comes back as nullopt.
    socket_->setReadDeadline(Clock::now() + timeout);
    sockaddr_storage from{};
    auto got = socket_->recvFrom(buffer.data(), buffer.size(), from);
    if (!got.ok()) return std::nullopt;
    // Every datagram received updates the reply address, so sendRaw fails until a client has sent
    // something.
    client_ = from;
    haveClient_ = true;
    buffer.resize(got.value().size);
    return buffer;
}

void TestPeer::sendRaw(ByteView datagram) {
    ASSERT_TRUE(haveClient_) << "no client has spoken yet";
    auto err = socket_->sendTo(datagram, client_);
    ASSERT_FALSE(err) << err->message();
}

void TestPeer::serveHandshake() {
    auto syn = receiveRaw();
    ASSERT_TRUE(syn);
    ASSERT_EQ(*syn, Bytes{CMD_CONNECT_SYN});
    sendRaw(Bytes{CMD_CONNECT_SYN_ACK});
    auto ack = receiveRaw();
    ASSERT_TRUE(ack);
    ASSERT_EQ(*ack, Bytes{CMD_CONNECT_ACK});
}

void TestPeer::serveKeyExchange() {
    auto offer = receiveRaw();
    ASSERT_TRUE(offer);
    // The offer must be 66 bytes: the code byte, then 65 key bytes beginning with 0x04. Those 65
    // bytes are passed to SetSharedSecret.
    ASSERT_EQ(offer->size(), 66u);
    ASSERT_EQ((*offer)[0], CMD_KEY_EXCHANGE);
    ASSERT_EQ((*offer)[1], 0x04);
    ASSERT_FALSE(keys_->SetSharedSecret(ByteView(*offer).subspan(1)));
    sendRaw(makeDatagram(CMD_KEY_EXCHANGE, keys_->GetPublicKey()));
    auto confirm = receiveRaw();
    ASSERT_TRUE(confirm);
    ASSERT_EQ(*confirm, Bytes{CMD_KEY_CONFIRM});
    sendRaw(Bytes{CMD_KEY_CONFIRM});
    // This is set only after both confirmations, so the confirmations themselves travel unsealed.
    encrypted_ = true;
}

std::optional<Bytes> TestPeer::receive(Duration timeout) {
    auto raw = receiveRaw(timeout);
    if (!raw || !encrypted_) return raw;
    auto opened = keys_->Decrypt(*raw);
    if (!opened.ok()) {
        ADD_FAILURE() << "client sent a datagram that does not open: " << opened.error().message();
        return std::nullopt;
    }
    return opened.value();
}

std::optional<Bytes> TestPeer::receiveCode(uint8_t code, Duration timeout) {
    const TimePoint deadline = Clock::now() + timeout;
    // The loop bound only limits how many datagrams are inspected, and the deadline normally ends
    // it first. Each receive gets only the time left, so the whole call stays within timeout.
    for (int i = 0; i < 100000; ++i) {
        auto left = deadline - Clock::now();
        if (left <= Duration::zero()) return std::nullopt;
        auto got = receive(left);
        if (!got) return std::nullopt;
        // Empty datagrams and datagrams with other codes are discarded, not queued.
        if (!got->empty() && (*got)[0] == code) return got;
    }
    return std::nullopt;
}

Bytes TestPeer::seal(ByteView plain) const {
    auto sealed = keys_->Encrypt(plain);
    // A failed encryption yields an empty datagram instead of an error.
    return sealed.ok() ? sealed.value() : Bytes{};
}

void TestPeer::send(ByteView plain) {
    if (encrypted_) {
        sendRaw(seal(plain));
    } else {
        sendRaw(plain);
    }
}

void TestPeer::send(uint8_t code, ByteView payload) { send(makeDatagram(code, payload)); }

bool TestPeer::silentFor(Duration quiet) {
    const TimePoint deadline = Clock::now() + quiet;
    for (int i = 0; i < 100000; ++i) {
        auto left = deadline - Clock::now();
        if (left <= Duration::zero()) return true;
        auto got = receive(left);
        if (!got) return true;
        // Only a datagram that is exactly the one heartbeat byte counts as quiet. Any other
        // datagram, including a heartbeat with a payload, ends the silence.
        if (got->size() != 1 || (*got)[0] != CMD_HEARTBEAT) return false;
    }
    return true;
}

}  // namespace pellar::testing
