// Agreeing the shared key: our public key out, the server's back, then a confirmation
// each way, all in the clear and each read with its own deadline.
#include "client/client.h"
#include "protocol/codes.h"
#include "protocol/messages.h"

namespace pellar {

Status Client::performKeyExchange() {
    Bytes keyExchangePacket = makeDatagram(CMD_KEY_EXCHANGE, encMgr_->GetPublicKey());
    if (auto err = conn_->send(keyExchangePacket)) return err;

    uint8_t buffer[CONNECT_BUFFER_SIZE];
    conn_->setReadDeadline(Clock::now() + timings_.keyExchangeTimeout);
    auto reply = conn_->recv(buffer, sizeof buffer);
    if (!reply.ok() || reply.value().truncated || reply.value().size < 2 || buffer[0] != CMD_KEY_EXCHANGE) {
        return Error("invalid key exchange response");
    }
    conn_->clearReadDeadline();

    ByteView serverPublicKey(buffer + 1, reply.value().size - 1);
    if (auto err = encMgr_->SetSharedSecret(serverPublicKey)) return err;

    if (auto err = conn_->send(makeDatagram(CMD_KEY_CONFIRM))) return err;

    conn_->setReadDeadline(Clock::now() + timings_.keyExchangeTimeout);
    auto confirm = conn_->recv(buffer, sizeof buffer);
    if (!confirm.ok() || confirm.value().truncated || confirm.value().size < 1 || buffer[0] != CMD_KEY_CONFIRM) {
        return Error("server did not confirm encryption");
    }
    conn_->clearReadDeadline();
    return std::nullopt;
}

}  // namespace pellar
