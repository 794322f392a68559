// The protocol core of the server: every datagram that comes in and every tick of
// the clock go through here, and whatever must go out leaves through the send
// function it was given. No threads, no sockets: the caller holds one lock around
// every call and passes the time in.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "common/time.h"
#include "protocol/bytes.h"
#include "server/chunk_reader.h"
#include "server/download_pacer.h"
#include "server/event_log.h"
#include "server/session_table.h"
#include "server/store.h"
#include "server/uploads.h"

namespace pellar::server {

struct CoreSettings {
    size_t maxSessions = 64;
    size_t maxTransfers = 16;             // uploads and downloads running at once, server-wide
    Duration heartbeatPeriod = seconds(15);
    Duration sessionTimeout = seconds(45);
    PacerSettings pacer;
};

using SendFunction = std::function<void(const sockaddr_storage& to, ByteView datagram)>;

class ServerCore {
public:
    ServerCore(CoreSettings settings, Store& store, Uploads& uploads, std::filesystem::path filesDir,
               EventLog& log, SendFunction send, uint64_t seed, TimePoint now);
    ~ServerCore();
    ServerCore(const ServerCore&) = delete;
    ServerCore& operator=(const ServerCore&) = delete;

    void onDatagram(const sockaddr_storage& from, ByteView datagram, TimePoint now);
    void onTick(TimePoint now);

    // The operator's commands. kick() sends [20] to the user and ends the session;
    // announce() sends [80]+text to every session and gives how many got it.
    bool kick(std::string_view name);
    size_t announce(std::string_view text);
    std::string usersSummary();
    size_t sessionCount() const { return sessions_.size(); }

private:
    struct Download {
        std::string name;
        ChunkReader file;
        DownloadPacer pacer;
        Download(std::string n, int fd, uint64_t size, DownloadPacer p)
            : name(std::move(n)), file(fd, size), pacer(std::move(p)) {}
    };

    void handle(Session& s, ByteView datagram, TimePoint now);
    void restartSession(const sockaddr_storage& from, const std::string& peer, TimePoint now);
    void endSession(Session& s, std::string_view reason);

    void sendRaw(const Session& s, ByteView datagram);
    void sendSealed(const Session& s, ByteView datagram);
    void reply(const Session& s, std::string_view text);

    void onUsername(Session& s, ByteView payload);
    void onBroadcast(Session& s, ByteView payload);
    void onPrivateMessage(Session& s, ByteView payload);
    void onStatus(Session& s, TimePoint now);
    void onUsers(Session& s);
    void onStore(Session& s, ByteView payload);
    void onRetrieve(Session& s, ByteView payload);
    void onListKeys(Session& s);
    void onFileStart(Session& s, ByteView payload, TimePoint now);
    void onFileChunk(Session& s, ByteView payload, TimePoint now);
    void onFileGet(Session& s, ByteView payload, TimePoint now);
    void onDownloadAck(Session& s, ByteView payload, TimePoint now);
    void onRequestChunks(Session& s, ByteView payload, TimePoint now);
    void onFileList(Session& s);
    void onFileDelete(Session& s, ByteView payload);

    size_t transfersRunning() const;
    // Opens a stored file for a download; a text reply explains a failure.
    std::unique_ptr<Download> openDownload(const std::string& name, PacerSettings settings, std::string& failure);
    void sendDownload(const Session& s, Download& d, const DownloadPacer::Send& what);
    void finishDownloadIfDone(Session& s, Download& d);
    // Ends the session's download, logging how far it got.
    void closeDownload(const Session& s);

    CoreSettings settings_;
    Store& store_;
    Uploads& uploads_;
    std::filesystem::path filesDir_;
    EventLog& log_;
    SendFunction send_;
    std::mt19937_64 rng_;
    TimePoint startedAt_;
    TimePoint lastHeartbeat_;
    SessionTable sessions_;
    std::map<uint64_t, std::unique_ptr<Download>> downloads_;  // by session id, one each
};

}  // namespace pellar::server
