// Dialing the server and the three-way handshake.
#include "client/client.h"
#include "protocol/codes.h"
#include "protocol/messages.h"

namespace pellar {
namespace {

// Bursts of file chunks must not overflow the kernel's queue while the receive loop works.
constexpr int RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024;

}  // namespace

Status Client::Connect() {
    auto dialed = UdpSocket::dial(serverAddr_);
    if (!dialed.ok()) return dialed.error();
    conn_ = std::move(dialed.value());
    conn_->growReceiveBuffer(RECEIVE_BUFFER_BYTES);

    auto manager = EncryptionManager::NewEncryptionManager();
    if (!manager.ok()) return Error("failed to initialize encryption", manager.error());
    encMgr_ = std::move(manager.value());

    if (auto err = handshake()) return err;

    if (auto err = performKeyExchange()) {
        console_.write("Warning: Encryption setup failed: " + err->message() + ". Continuing without encryption.\n");
    } else {
        isEncrypted_ = true;
        console_.write("🔒 Secure connection established\n");
    }
    // The receive loop's reads must wait for as long as it takes.
    conn_->clearReadDeadline();

    touchServerActivity();
    console_.write("Successfully connected to " + serverAddr_ + " as '" + username_ + "'.\n");
    return std::nullopt;
}

Status Client::handshake() {
    if (auto err = conn_->send(makeDatagram(CMD_CONNECT_SYN))) return err;

    conn_->setReadDeadline(Clock::now() + timings_.handshakeTimeout);
    uint8_t buffer[CONNECT_BUFFER_SIZE];
    auto got = conn_->recv(buffer, sizeof buffer);
    // One try only; the read's own error is not part of the message.
    if (!got.ok() || got.value().truncated || got.value().size == 0 || buffer[0] != CMD_CONNECT_SYN_ACK) {
        return Error("did not receive SYN-ACK from server");
    }
    return conn_->send(makeDatagram(CMD_CONNECT_ACK));
}

}  // namespace pellar
