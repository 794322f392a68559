// The receive loop: the only reader of the socket once the client runs. It records
// every read for the liveness watchdog, opens sealed datagrams and routes each by
// its first byte.
#include <vector>

#include "client/client.h"
#include "protocol/codes.h"
#include "protocol/messages.h"

namespace pellar {

void Client::handleServerMessages() {
    std::vector<uint8_t> buffer(RECEIVE_BUFFER_SIZE);
    while (true) {
        auto got = conn_->recv(buffer.data(), buffer.size());
        touchServerActivity();
        if (!got.ok()) {
            if (quitChan_.isRaised()) return;
            console_.write("\nConnection to server lost.\n");
            raiseQuit();
            return;
        }
        // A datagram longer than the buffer arrived cut short: it is not what was sent.
        if (got.value().truncated || got.value().size == 0) continue;

        Bytes data(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got.value().size));
        if (encryptionActive()) {
            auto opened = encMgr_->Decrypt(data);
            if (!opened.ok()) {
                // Unauthenticated bytes on an encrypted connection are never acted on.
                console_.write("Warning: Could not decrypt packet: " + opened.error().message() + "\n");
                continue;
            }
            data = std::move(opened.value());
        }
        if (data.empty()) continue;
        if (data[0] == CMD_DISCONNECT) {
            console_.write("\r❌ You have been disconnected from the server.\nReason: You were kicked by an administrator.\n");
            raiseQuit();
            return;
        }
        dispatch(std::move(data));
    }
}

void Client::dispatch(Bytes data) {
    const uint8_t command = data[0];
    ByteView payload = ByteView(data).subspan(1);

    bool pending;
    {
        std::lock_guard lock(responseLock_);
        pending = responseChan_ != nullptr;
    }

    switch (command) {
        case CMD_SERVER_HEARTBEAT:
            return;  // the read itself was the news
        case CMD_FILE_START:
            startDownload(payload);
            return;
        case CMD_FILE_CHUNK:
            if (payload.size() >= 5) handToDownload(Bytes(payload.begin(), payload.end()));
            return;
        case CMD_FILE_ACK:
            if (auto index = parseUploadAck(data)) ackChan_.tryPush(*index);  // a full queue drops it
            return;
        case CMD_SERVER_ANNOUNCEMENT:
            console_.write("\r[SERVER ANNOUNCEMENT]: " + console_.shown(toText(payload)) + "\n");
            return;
        default:
            handToRequest(std::move(data), pending);
            return;
    }
}

void Client::handToRequest(Bytes data, bool pending) {
    if (!pending) {
        console_.write("\r" + console_.shown(toText(data)) + "\n> ");
        return;
    }
    // The request may have ended since the first look: then the reply is dropped.
    std::lock_guard lock(responseLock_);
    if (responseChan_) responseChan_->tryPush(std::move(data));
}

void Client::handToDownload(Bytes payload) {
    std::shared_ptr<FileDownload> target;
    {
        std::lock_guard lock(downloadMutex_);
        // Chunks name no file: the most recently registered download takes them.
        for (const auto& [name, download] : activeDownloads_) {
            if (!target || download->order > target->order) target = download;
        }
        if (!target) return;
        if (target->Chunks.tryPush(std::move(payload))) return;
    }
    // The queue is full: wait a little for room, never while holding the lock.
    // tryPush leaves the payload untouched when it fails.
    target->Chunks.pushFor(std::move(payload), timings_.chunkQueueRoomWait);
}

}  // namespace pellar
