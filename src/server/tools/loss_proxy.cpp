/*
 * Relays UDP datagrams between local clients and one upstream server, passing each direction
 * through its own Faults object that may drop, duplicate or hold back a datagram. One listening
 * thread reads from every client, dials a separate upstream socket for each new client address,
 * and pushes client-to-server traffic. Each Client also gets a thread of its own for
 * server-to-client traffic. Both loops wake at least every reorderHold to flush held datagrams,
 * and end once the lifetime passes or the destructor raises stopping_.
 */
#include "server/tools/loss_proxy.h"

#include <algorithm>
#include <vector>

namespace pellar::server {

LossProxy::Faults::Faults(const LossSettings& settings, uint64_t seed, LossProxy& owner)
    : settings_(settings), rng_(seed), owner_(owner) {}

// Rolls in a fixed order (drop, duplicate, then reorder), so one seed gives the same faults for
// the same traffic. A held datagram goes out right after the next one forwarded, which swaps their
// order.
template <typename Send>
void LossProxy::Faults::pass(const uint8_t* data, size_t size, TimePoint now, Send&& send) {
    ByteView datagram(data, size);
    if (roll() < settings_.drop) {
        ++owner_.dropped_;
        return;
    }
    // Rolled before the reorder check, so a datagram that is then held loses its duplicate.
    bool twice = roll() < settings_.duplicate;
    // Only one datagram is held at a time; while one waits, no reorder roll is made.
    if (!held_ && roll() < settings_.reorder) {
        held_ = Bytes(datagram.begin(), datagram.end());
        heldAt_ = now;
        ++owner_.reordered_;
        return;
    }
    send(datagram);
    ++owner_.forwarded_;
    if (twice) {
        send(datagram);
        ++owner_.duplicated_;
    }
    if (held_) {
        send(ByteView(*held_));
        ++owner_.forwarded_;
        held_.reset();
    }
}

// Releases a held datagram once it has waited reorderHold, so a datagram with no follower is
// delayed rather than lost.
template <typename Send>
void LossProxy::Faults::flush(TimePoint now, Send&& send) {
    if (held_ && now - heldAt_ >= settings_.reorderHold) {
        send(ByteView(*held_));
        ++owner_.forwarded_;
        held_.reset();
    }
}

LossProxy::LossProxy(LossSettings settings, std::string upstream)
    : settings_(settings), upstream_(std::move(upstream)), deadline_(Clock::now() + settings.lifetime) {}

Result<std::unique_ptr<LossProxy>> LossProxy::start(const std::string& listen, const std::string& upstream,
                                                    LossSettings settings) {
    std::unique_ptr<LossProxy> proxy(new LossProxy(settings, upstream));
    auto socket = UdpSocket::listen(listen);
    if (!socket.ok()) return Error("loss proxy", socket.error());
    proxy->listen_ = std::move(socket.value());
    proxy->listen_->growReceiveBuffer(4 << 20);
    proxy->address_ = proxy->listen_->localAddress();
    LossProxy* p = proxy.get();
    proxy->tasks_.start([p] { p->listenLoop(); });
    return proxy;
}

// Raises the stop flag that each loop checks through expired(), and closes the sockets before
// waiting for the threads.
LossProxy::~LossProxy() {
    stopping_.raise();
    if (listen_) listen_->close();
    {
        std::lock_guard lock(clientsMutex_);
        for (auto& [key, c] : clients_) c->upstream->close();
    }
    tasks_.joinAll();
}

LossProxy::Counts LossProxy::counts() const {
    return Counts{forwarded_.load(), dropped_.load(), duplicated_.load(), reordered_.load()};
}

void LossProxy::listenLoop() {
    std::vector<uint8_t> buffer(65536);
    while (!expired()) {
        TimePoint now = Clock::now();
        // Capping at reorderHold makes a timeout return in time to flush held datagrams; capping
        // at deadline_ lets the loop see the end of the lifetime.
        listen_->setReadDeadline(std::min(now + settings_.reorderHold, deadline_));
        sockaddr_storage from{};
        auto got = listen_->recvFrom(buffer.data(), buffer.size(), from);
        now = Clock::now();
        std::lock_guard lock(clientsMutex_);
        if (!got.ok()) {
            for (auto& [key, c] : clients_) {
                c->toServer->flush(now, [&](ByteView d) { (void)c->upstream->send(d); });
            }
            continue;
        }
        std::string key = formatAddress(from);
        auto it = clients_.find(key);
        if (it == clients_.end()) {
            if (clients_.size() >= settings_.maxClients) continue;
            auto up = UdpSocket::dial(upstream_);
            if (!up.ok()) continue;
            auto c = std::make_unique<Client>();
            c->address = from;
            c->upstream = std::move(up.value());
            c->upstream->growReceiveBuffer(4 << 20);
            // Each client takes the next pair of seeds: with seed 1, the first client uses 1 and
            // 2, and the second uses 3 and 4.
            c->toServer = std::make_unique<Faults>(settings_, settings_.seed + 2 * nextSeed_, *this);
            c->toClient = std::make_unique<Faults>(settings_, settings_.seed + 2 * nextSeed_ + 1, *this);
            ++nextSeed_;
            Client* raw = c.get();
            it = clients_.emplace(key, std::move(c)).first;
            // Nothing here erases from clients_, so the Client stays in place for its thread until
            // the destructor joins it.
            tasks_.start([this, raw] { clientLoop(*raw); });
        }
        Client& c = *it->second;
        c.toServer->pass(buffer.data(), got.value().size, now, [&](ByteView d) { (void)c.upstream->send(d); });
        c.toServer->flush(now, [&](ByteView d) { (void)c.upstream->send(d); });
    }
}

void LossProxy::clientLoop(Client& c) {
    std::vector<uint8_t> buffer(65536);
    auto toClient = [&](ByteView d) { (void)listen_->sendTo(d, c.address); };
    while (!expired()) {
        TimePoint now = Clock::now();
        c.upstream->setReadDeadline(std::min(now + settings_.reorderHold, deadline_));
        auto got = c.upstream->recv(buffer.data(), buffer.size());
        now = Clock::now();
        if (got.ok()) c.toClient->pass(buffer.data(), got.value().size, now, toClient);
        c.toClient->flush(now, toClient);
    }
}

}  // namespace pellar::server
