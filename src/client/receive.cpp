// The receive loop: the only reader of the socket once the client runs. It records
// every read for the liveness watchdog, opens sealed datagrams and routes each by
// its first byte.
#include <vector>

#include "client/client.h"
#include "protocol/codes.h"
#include "protocol/messages.h"

namespace pellar {

void Client::handleServerMessages() {
    DatagramBatch batch(RECEIVE_BATCH, RECEIVE_BUFFER_SIZE);
    // Chunks read in one batch go to their download together, one hand-off for all.
    std::vector<Bytes> chunks;
    chunks.reserve(RECEIVE_BATCH);
    while (true) {
        auto got = conn_->recvBatch(batch);
        touchServerActivity();
        if (!got.ok()) {
            if (quitChan_.isRaised()) return;
            console_.write("\nConnection to server lost.\n");
            raiseQuit();
            return;
        }
        for (size_t i = 0; i < batch.count(); ++i) {
            // A datagram longer than the buffer arrived cut short: it is not what was sent.
            if (batch.truncated(i) || batch.datagram(i).empty()) continue;
            if (!handleDatagram(batch.datagram(i), chunks)) return;
        }
        handToDownload(chunks);
    }
}

bool Client::handleDatagram(ByteView received, std::vector<Bytes>& chunks) {
    Bytes data;
    if (encryptionActive()) {
        auto opened = encMgr_->Decrypt(received);
        if (!opened.ok()) {
            // Unauthenticated bytes on an encrypted connection are never acted on.
            console_.write("Warning: Could not decrypt packet: " + opened.error().message() + "\n");
            return true;
        }
        data = std::move(opened.value());
    } else {
        data.assign(received.begin(), received.end());
    }
    if (data.empty()) return true;
    if (data[0] == CMD_FILE_CHUNK) {
        if (data.size() >= 6) {
            data.erase(data.begin());  // the payload: index and data
            chunks.push_back(std::move(data));
        }
        return true;
    }
    // Chunks read before this datagram belong to the downloads registered before it.
    handToDownload(chunks);
    if (data[0] == CMD_DISCONNECT) {
        console_.write("\r❌ You have been disconnected from the server.\nReason: You were kicked by an administrator.\n");
        raiseQuit();
        return false;
    }
    dispatch(std::move(data));
    return true;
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

void Client::handToDownload(std::vector<Bytes>& chunks) {
    if (chunks.empty()) return;
    std::shared_ptr<FileDownload> target;
    size_t handed = 0;
    {
        std::lock_guard lock(downloadMutex_);
        // Chunks name no file: the most recently registered download takes them.
        for (const auto& [name, download] : activeDownloads_) {
            if (!target || download->order > target->order) target = download;
        }
        if (target) handed = target->Chunks.tryPushSome(chunks);
    }
    // The queue is full: wait a little for room, never while holding the lock. When
    // none comes, the rest of the batch is dropped.
    while (target && handed < chunks.size() &&
           target->Chunks.pushFor(std::move(chunks[handed]), timings_.chunkQueueRoomWait)) {
        ++handed;
    }
    chunks.clear();
}

}  // namespace pellar
