/*
 * Owns every Session in a map keyed by peer address and hands out raw pointers that stay valid
 * until the entry is removed, replaced or expired. open draws ids from a counter that only
 * increases and gives each session a guest name that no session holds. Name and id lookups scan
 * the whole table.
 */
#include "server/session_table.h"

#include <algorithm>

#include "server/names.h"

namespace pellar::server {

Result<Session*> SessionTable::open(const sockaddr_storage& address, const std::string& peer, TimePoint now) {
    auto existing = sessions_.find(peer);
    // A reconnect from a known peer replaces its own entry, so it succeeds even when the table is
    // at capacity.
    if (existing == sessions_.end() && sessions_.size() >= capacity_) {
        return Error("the server is full (" + std::to_string(capacity_) + " sessions)");
    }
    if (existing != sessions_.end()) sessions_.erase(existing);
    auto s = std::make_unique<Session>();
    s->id = nextId_++;
    s->address = address;
    s->peer = peer;
    s->connectedAt = now;
    s->lastHeard = now;
    s->name = guestName(s->id);
    Session* raw = s.get();
    sessions_[peer] = std::move(s);
    return raw;
}

std::string SessionTable::guestName(uint64_t id) {
    // The session's own number, or the next one no user has taken as a name.
    for (uint64_t n = id;; ++n) {
        std::string name = "guest" + std::to_string(n);
        if (findByName(name) == nullptr) return name;
    }
}

Session* SessionTable::find(const std::string& peer) {
    auto it = sessions_.find(peer);
    return it == sessions_.end() ? nullptr : it->second.get();
}

Session* SessionTable::findByName(std::string_view name) {
    for (auto& [peer, s] : sessions_) {
        if (sameUsername(s->name, name)) return s.get();
    }
    return nullptr;
}

Session* SessionTable::findById(uint64_t id) {
    for (auto& [peer, s] : sessions_) {
        if (s->id == id) return s.get();
    }
    return nullptr;
}

SessionTable::Rename SessionTable::rename(Session& session, std::string_view name) {
    if (session.name == name) return Rename::Unchanged;
    Session* holder = findByName(name);
    // Names are compared with sameUsername, so a match on another session counts as taken, while
    // the session's own match passes.
    if (holder != nullptr && holder != &session) return Rename::Taken;
    session.name = std::string(name);
    return Rename::Done;
}

void SessionTable::remove(const std::string& peer) { sessions_.erase(peer); }

std::vector<std::unique_ptr<Session>> SessionTable::expire(TimePoint now, Duration timeout) {
    std::vector<std::unique_ptr<Session>> out;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (now - it->second->lastHeard > timeout) {
            out.push_back(std::move(it->second));
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

std::vector<Session*> SessionTable::byName() {
    std::vector<Session*> out;
    for (auto& [peer, s] : sessions_) out.push_back(s.get());
    // Names are sorted by plain byte comparison.
    std::sort(out.begin(), out.end(), [](const Session* a, const Session* b) { return a->name < b->name; });
    return out;
}

}  // namespace pellar::server
