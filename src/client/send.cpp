// The two ways out for every datagram after connecting: send and forget, or send a
// request and wait for the next text reply.
#include "client/client.h"
#include "common/duration.h"
#include "protocol/codes.h"
#include "protocol/messages.h"

namespace pellar {

// Sealing applies only when the flag is set, a manager exists and it reports itself ready;
// otherwise datagrams go out as plain bytes.
bool Client::encryptionActive() const { return isEncrypted_ && encMgr_ && encMgr_->IsReady(); }

// One payload is sent through the batch path as a one-element span.
void Client::sendCommand(uint8_t cmd, ByteView payload) { sendCommands(cmd, std::span(&payload, 1)); }

// Each payload becomes its own datagram. One that fails to seal is skipped with a warning, and the
// others still go.
void Client::sendCommands(uint8_t cmd, std::span<const ByteView> payloads) {
    std::vector<Bytes> datagrams;
    datagrams.reserve(payloads.size());
    for (ByteView payload : payloads) {
        Bytes datagram = makeDatagram(cmd, payload);
        if (encryptionActive()) {
            auto sealed = encMgr_->Encrypt(datagram);
            if (!sealed.ok()) {
                // Never fall back to plain on an encrypted connection.
                if (cmd == CMD_FILE_CHUNK || cmd == CMD_FILE_START) {
                    console_.write("\nCritical: File transfer encryption failed: " + sealed.error().message() + "\n");
                } else {
                    console_.write("\nCritical: Encryption failed, nothing sent: " + sealed.error().message() + "\n");
                }
                continue;
            }
            datagram = std::move(sealed.value());
        }
        datagrams.push_back(std::move(datagram));
    }
    if (datagrams.empty()) return;
    // A single datagram goes out with send, several together with sendBatch.
    Status err = datagrams.size() == 1 ? conn_->send(datagrams.front()) : conn_->sendBatch(datagrams);
    if (err) {
        // A send error during shutdown is not reported.
        if (quitChan_.isRaised()) return;
        console_.write("\nError sending command: " + err->message() + "\n");
    }
}

Result<Bytes> Client::sendAndReceive(uint8_t cmd, ByteView payload, Duration timeout) {
    // Requests wait one after the other, so that a reply can never reach the wrong one.
    std::lock_guard serial(requestSerial_);

    // Capacity one: handToRequest pushes with tryPush, so a second reply to the same request is
    // dropped.
    auto slot = std::make_shared<BoundedQueue<Bytes>>(1);
    {
        std::lock_guard lock(responseLock_);
        responseChan_ = slot;
    }
    // Clears the slot on every return, errors included, so text arriving afterwards is printed
    // rather than queued.
    struct ClearSlot {
        Client& c;
        ~ClearSlot() {
            std::lock_guard lock(c.responseLock_);
            c.responseChan_.reset();
        }
    } clearSlot{*this};

    Bytes datagram = makeDatagram(cmd, payload);
    if (encryptionActive()) {
        auto sealed = encMgr_->Encrypt(datagram);
        if (!sealed.ok()) return Error("failed to encrypt packet for sendAndReceive", sealed.error());
        datagram = std::move(sealed.value());
    }
    // On a failed send the error is returned, and ClearSlot still removes the slot.
    if (auto err = conn_->send(datagram)) return *err;

    // The predicate makes the wait end early when quit is raised, not only at the timeout.
    auto reply = slot->popUntil(Clock::now() + timeout, [this] { return quitChan_.isRaised(); });
    if (reply) return std::move(*reply);
    // With no reply, quitting is reported apart from a plain timeout.
    if (quitChan_.isRaised()) return Error("client is shutting down");
    return Error("timeout waiting for response");
}

}  // namespace pellar
