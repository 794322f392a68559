// A UDP relay on loopback that drops, duplicates and reorders datagrams at given
// rates, for trying a client and server over a bad network. Each client address gets
// its own upstream socket, so the server sees one peer per client. Seeded, and bounded
// in time: after `lifetime` it forwards nothing more and its threads end.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "common/error.h"
#include "common/one_shot.h"
#include "common/task_group.h"
#include "common/time.h"
#include "net/udp_socket.h"

namespace pellar::server {

struct LossSettings {
    double drop = 0;        // chance that a datagram is lost
    double duplicate = 0;   // chance that it is sent twice
    double reorder = 0;     // chance that it is held back and sent after the next one
    uint64_t seed = 1;
    Duration reorderHold = milliseconds(20);  // a held datagram goes out after this at the latest
    Duration lifetime = seconds(120);
    size_t maxClients = 16;
};

class LossProxy {
public:
    // Listens on `listen` (port 0 picks a free one) and relays to `upstream`.
    static Result<std::unique_ptr<LossProxy>> start(const std::string& listen, const std::string& upstream,
                                                     LossSettings settings);
    ~LossProxy();
    LossProxy(const LossProxy&) = delete;
    LossProxy& operator=(const LossProxy&) = delete;

    std::string address() const { return address_; }

    struct Counts {
        uint64_t forwarded = 0;
        uint64_t dropped = 0;
        uint64_t duplicated = 0;
        uint64_t reordered = 0;
    };
    Counts counts() const;

private:
    // The faults of one direction; used by one thread only.
    class Faults {
    public:
        Faults(const LossSettings& settings, uint64_t seed, LossProxy& owner);
        template <typename Send>
        void pass(const uint8_t* data, size_t size, TimePoint now, Send&& send);
        template <typename Send>
        void flush(TimePoint now, Send&& send);

    private:
        double roll() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
        const LossSettings& settings_;
        std::mt19937_64 rng_;
        LossProxy& owner_;
        std::optional<Bytes> held_;
        TimePoint heldAt_;
    };
    struct Client {
        sockaddr_storage address{};
        std::unique_ptr<UdpSocket> upstream;
        std::unique_ptr<Faults> toServer;  // used by the listening thread
        std::unique_ptr<Faults> toClient;  // used by the client's own thread
    };

    LossProxy(LossSettings settings, std::string upstream);
    void listenLoop();
    void clientLoop(Client& client);
    bool expired() const { return stopping_.isRaised() || Clock::now() >= deadline_; }

    LossSettings settings_;
    std::string upstream_;
    std::unique_ptr<UdpSocket> listen_;
    std::string address_;
    TimePoint deadline_;
    std::mutex clientsMutex_;
    std::map<std::string, std::unique_ptr<Client>> clients_;
    uint64_t nextSeed_ = 0;
    std::atomic<uint64_t> forwarded_{0}, dropped_{0}, duplicated_{0}, reordered_{0};
    OneShot stopping_;
    TaskGroup tasks_;
};

}  // namespace pellar::server
