// pellar-server as an object: the socket, the store, the upload folders, and three
// threads (datagrams, timers, operator console) that end and are joined when it is
// destroyed. Timings and console descriptors are injected, so tests run it in-process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>

#include "common/console.h"
#include "common/error.h"
#include "common/one_shot.h"
#include "common/task_group.h"
#include "common/time.h"
#include "common/wake_fd.h"
#include "net/udp_socket.h"
#include "server/event_log.h"
#include "server/operator_console.h"
#include "server/options.h"
#include "server/server_core.h"
#include "server/store.h"
#include "server/uploads.h"

namespace pellar::server {

struct ServerTimings {
    Duration heartbeatPeriod = seconds(15);
    Duration sessionTimeout = seconds(45);
    Duration tick = milliseconds(20);           // how often timers are looked at
    Duration chunkResendAfter = milliseconds(300);
    int maxChunkResends = 8;
    uint32_t downloadWindow = PacerSettings{}.window;
    Duration downloadIdleTimeout = seconds(30);
    Duration uploadIdleTimeout = seconds(60);
};

struct ServerConfig {
    std::string listen = "127.0.0.1:8080";
    std::filesystem::path dataDir = "pellar-data";
    uint64_t maxSessions = 64;
    uint64_t maxUploadBytes = 64ull << 20;
    uint64_t maxTransfers = 16;
    ServerTimings timings;
    int consoleIn = -1;   // operator commands; -1 for none
    int consoleOut = -1;  // their answers; needed with consoleIn
    int logFd = 2;
    std::optional<uint64_t> seed;  // for transfer identities, dice and the 8-ball

    static ServerConfig fromOptions(const ServerOptions& options);
};

// Where things live under the data folder.
std::filesystem::path filesFolder(const std::filesystem::path& dataDir);
std::filesystem::path incomingFolder(const std::filesystem::path& dataDir);
std::filesystem::path storeFile(const std::filesystem::path& dataDir);

class Server {
public:
    static Result<std::unique_ptr<Server>> start(ServerConfig config);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The bound address, "127.0.0.1:port".
    std::string address() const { return address_; }

    // The operator asked to stop (/stop); the owner then destroys the server.
    bool stopRequested() const { return stopRequested_.isRaised(); }
    bool waitForStopRequest(Duration timeout) const { return stopRequested_.waitFor(timeout); }

    // Carries out an operator command and gives what to show.
    std::string runOperator(const OperatorCommand& command);

    size_t sessionCount();

private:
    explicit Server(ServerConfig config);
    void receiveLoop();
    void timerLoop();
    // Sends what the core has queued; called with coreMutex_ held.
    void flushLocked();

    ServerConfig config_;
    EventLog log_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<Uploads> uploads_;
    std::unique_ptr<UdpSocket> socket_;
    std::string address_;
    std::mutex coreMutex_;
    std::unique_ptr<ServerCore> core_;
    std::vector<Outgoing> outgoing_;  // under coreMutex_: what the core sent, until flushed
    std::unique_ptr<Console> consoleOut_;
    OneShot stopping_;
    OneShot stopRequested_;
    WakeFd consoleStop_;
    TaskGroup tasks_;
};

}  // namespace pellar::server
