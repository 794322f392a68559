// Sessions keyed by the peer's address, with the user names they go by. No I/O: the
// time is passed in.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "server/secure_channel.h"

namespace pellar::server {

struct Session {
    uint64_t id = 0;
    sockaddr_storage address{};
    std::string peer;  // the address as "host:port"
    std::string name;  // "guest<id>" until the user picks one
    SecureChannel channel;
    // Settled: the client finished its key exchange or went on in the clear. Only
    // settled sessions get chat, announcements and heartbeats, so nothing arrives
    // while the client is still waiting for a handshake reply.
    bool settled = false;
    TimePoint connectedAt;
    TimePoint lastHeard;
};

class SessionTable {
public:
    explicit SessionTable(size_t capacity) : capacity_(capacity) {}

    // A fresh session for the address, replacing any it had. Fails when the table is
    // full (a replaced session frees its own place).
    Result<Session*> open(const sockaddr_storage& address, const std::string& peer, TimePoint now);

    Session* find(const std::string& peer);
    Session* findByName(std::string_view name);
    Session* findById(uint64_t id);

    enum class Rename { Done, Unchanged, Taken };
    // The caller has checked the name's form; taken means another session has it.
    Rename rename(Session& session, std::string_view name);

    void remove(const std::string& peer);

    // Removes and gives back every session not heard from for longer than `timeout`.
    std::vector<std::unique_ptr<Session>> expire(TimePoint now, Duration timeout);

    size_t size() const { return sessions_.size(); }
    size_t capacity() const { return capacity_; }

    // Every session, ordered by name.
    std::vector<Session*> byName();

    template <typename F>
    void forEach(F&& f) {
        for (auto& [peer, s] : sessions_) f(*s);
    }

private:
    std::string guestName(uint64_t id);

    size_t capacity_;
    uint64_t nextId_ = 1;
    std::map<std::string, std::unique_ptr<Session>> sessions_;
};

}  // namespace pellar::server
