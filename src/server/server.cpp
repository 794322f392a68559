/*
 * Wires the server together and runs it: start creates the data folders, store, upload manager and
 * socket, builds a ServerCore whose sends are queued in outgoing_, then starts a receive thread, a
 * timer thread and, when console descriptors are given, a console thread. All of them reach the
 * core only under coreMutex_ and flush queued datagrams before releasing it. Destruction raises
 * stopping_, closes the socket and signals the console, then joins the threads.
 */
#include "server/server.h"

#include <random>

namespace pellar::server {

std::filesystem::path filesFolder(const std::filesystem::path& dataDir) { return dataDir / "files"; }
std::filesystem::path incomingFolder(const std::filesystem::path& dataDir) { return dataDir / "incoming"; }
std::filesystem::path storeFile(const std::filesystem::path& dataDir) { return dataDir / "store.sqlite3"; }

ServerConfig ServerConfig::fromOptions(const ServerOptions& options) {
    ServerConfig c;
    c.listen = options.listen;
    c.dataDir = options.data;
    c.maxSessions = options.maxSessions;
    c.maxUploadBytes = options.maxUploadBytes;
    c.maxTransfers = options.maxTransfers;
    return c;
}

Server::Server(ServerConfig config) : config_(std::move(config)), log_(config_.logFd) {}

Result<std::unique_ptr<Server>> Server::start(ServerConfig config) {
    // Built with new because the constructor is private; an early error return destroys the partly
    // built server before any thread has started.
    std::unique_ptr<Server> server(new Server(std::move(config)));
    Server& s = *server;
    const auto& c = s.config_;

    std::error_code ec;
    for (const auto& dir : {filesFolder(c.dataDir), incomingFolder(c.dataDir)}) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return Error("data folder " + dir.string() + ": " + ec.message());
    }
    auto store = Store::open(storeFile(c.dataDir));
    if (!store.ok()) return store.error();
    s.store_ = std::move(store.value());

    // Without a configured seed, two random_device draws fill the high and low halves of the
    // 64-bit seed.
    uint64_t seed = c.seed ? *c.seed : (uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
    UploadLimits limits{c.maxUploadBytes, c.timings.uploadIdleTimeout};
    s.uploads_ = std::make_unique<Uploads>(incomingFolder(c.dataDir), filesFolder(c.dataDir), limits, seed);
    s.uploads_->clearIncoming();

    auto socket = UdpSocket::listen(c.listen);
    if (!socket.ok()) return socket.error();
    s.socket_ = std::move(socket.value());
    s.socket_->growReceiveBuffer(4 << 20);
    s.address_ = s.socket_->localAddress();

    CoreSettings settings;
    settings.maxSessions = c.maxSessions;
    settings.maxTransfers = c.maxTransfers;
    settings.heartbeatPeriod = c.timings.heartbeatPeriod;
    settings.sessionTimeout = c.timings.sessionTimeout;
    settings.pacer = PacerSettings{c.timings.downloadWindow, c.timings.chunkResendAfter, c.timings.maxChunkResends,
                                   c.timings.downloadIdleTimeout};
    // The core runs under coreMutex_; what it sends is queued and leaves in batches.
    Server* owner = &s;
    // The lambda only appends to outgoing_; the core calls it only while coreMutex_ is held, so
    // outgoing_ needs no lock of its own.
    auto send = [owner](const sockaddr_storage& to, ByteView datagram) {
        owner->outgoing_.push_back(Outgoing{to, Bytes(datagram.begin(), datagram.end())});
    };
    // The core's seed is the server seed XORed with a fixed constant, so it differs from the
    // upload seed yet follows from the same configuration.
    s.core_ = std::make_unique<ServerCore>(settings, *s.store_, *s.uploads_, filesFolder(c.dataDir), s.log_, send,
                                           seed ^ 0x9e3779b97f4a7c15ull, Clock::now());

    s.log_.write("listening on " + s.address_ + ", data in " + c.dataDir.string());
    // Threads start only after every step that can fail, so a failed start returns with none
    // running; capturing s by reference holds because the Server lives on the heap.
    s.tasks_.start([&s] { s.receiveLoop(); });
    s.tasks_.start([&s] { s.timerLoop(); });
    // Both descriptors are needed; with either one at -1 no console thread runs.
    if (c.consoleIn >= 0 && c.consoleOut >= 0) {
        s.consoleOut_ = std::make_unique<Console>(c.consoleOut, Console::isTerminal(c.consoleOut));
        s.tasks_.start([&s] {
            runOperatorConsole(s.config_.consoleIn, *s.consoleOut_, s.consoleStop_,
                               [&s](const OperatorCommand& command) { return s.runOperator(command); });
        });
    }
    return server;
}

Server::~Server() {
    // Order matters: stopping_ ends the loops' waits, closing the socket ends a blocked recvBatch
    // with an error that receiveLoop treats as the end, and the wake fd ends the console's read,
    // so joinAll can return.
    stopping_.raise();
    if (socket_) socket_->close();
    consoleStop_.signal();
    tasks_.joinAll();
    // Logged only when the socket was opened, so a start that failed before listening writes no
    // "stopped".
    if (socket_) log_.write("stopped");
}

void Server::receiveLoop() {
    // Slots larger than any datagram a client sends; anything truncated is not ours.
    constexpr size_t MAX_BATCH = 64;
    constexpr size_t SLOT_SIZE = 65536;
    DatagramBatch batch(MAX_BATCH, SLOT_SIZE);
    while (!stopping_.isRaised()) {
        auto got = socket_->recvBatch(batch);
        if (!got.ok()) {
            if (stopping_.isRaised()) return;
            log_.write("receive: " + got.error().message());
            // A receive error is logged and retried after 50 ms, a wait that a stop cuts short.
            stopping_.waitFor(milliseconds(50));
            continue;
        }
        // Everything read together is handled before the answers go out, so that
        // they leave together.
        std::lock_guard lock(coreMutex_);
        const TimePoint now = Clock::now();
        for (size_t i = 0; i < batch.count(); ++i) {
            if (!batch.truncated(i)) core_->onDatagram(batch.peer(i), batch.datagram(i), now);
        }
        flushLocked();
    }
}

void Server::timerLoop() {
    // waitFor returns true once stopping_ is raised, ending the loop; otherwise the core's timers
    // run once per tick, 20 ms by default.
    while (!stopping_.waitFor(config_.timings.tick)) {
        std::lock_guard lock(coreMutex_);
        core_->onTick(Clock::now());
        flushLocked();
    }
}

void Server::flushLocked() {
    if (outgoing_.empty()) return;
    // Datagrams may be lost anyway; a failed send is one more.
    (void)socket_->sendBatch(outgoing_);
    // Cleared whether or not the send worked, so a failed batch is never retried.
    outgoing_.clear();
}

std::string Server::runOperator(const OperatorCommand& command) {
    using Kind = OperatorCommand::Kind;
    switch (command.kind) {
        case Kind::Nothing:
            return {};
        case Kind::Invalid:
            return command.argument;
        case Kind::Help:
            return operatorHelp();
        case Kind::Stop:
            log_.write("stop requested by the operator");
            stopRequested_.raise();
            return "stopping";
        // Users, Kick and Announce use the core, so they take coreMutex_, which this console
        // thread shares with the receive and timer threads.
        case Kind::Users: {
            std::lock_guard lock(coreMutex_);
            return core_->usersSummary();
        }
        case Kind::Kick: {
            std::lock_guard lock(coreMutex_);
            const bool kicked = core_->kick(command.argument);
            // Whatever kick queued leaves now rather than at the next tick or receive.
            flushLocked();
            return kicked ? "kicked " + command.argument : "no user named " + command.argument;
        }
        case Kind::Announce: {
            std::lock_guard lock(coreMutex_);
            size_t n = core_->announce(command.argument);
            flushLocked();
            return "announced to " + std::to_string(n) + (n == 1 ? " session" : " sessions");
        }
    }
    return {};
}

size_t Server::sessionCount() {
    std::lock_guard lock(coreMutex_);
    return core_->sessionCount();
}

}  // namespace pellar::server
