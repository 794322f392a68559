/*
 * Tracks chunked uploads in two maps. active_ holds transfers still taking chunks, each with an
 * open temporary file and a record of which chunks are written. finished_ remembers completed ids
 * so that repeated chunks can be acknowledged again. start creates or reuses a transfer, and chunk
 * writes one chunk at its offset and finishes the file when the last missing chunk arrives. expire
 * and dropOwner remove stale entries and entries whose session ended.
 */
#include "server/uploads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "protocol/codes.h"

namespace pellar::server {
namespace {

Error systemError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// Loops because pwrite may write fewer bytes than asked or be interrupted; each pass advances both
// the view and the file offset by what was written.
Status writeAll(int fd, ByteView data, uint64_t offset) {
    while (!data.empty()) {
        ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemError("write");
        }
        data = data.subspan(static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
    }
    return std::nullopt;
}

}  // namespace

Uploads::Uploads(std::filesystem::path incomingDir, std::filesystem::path filesDir, UploadLimits limits,
                 uint64_t seed)
    : incomingDir_(std::move(incomingDir)), filesDir_(std::move(filesDir)), limits_(limits), rng_(seed) {}

Uploads::~Uploads() {
    for (auto& [id, t] : active_) discard(t);
}

void Uploads::clearIncoming() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(incomingDir_, ec)) {
        std::filesystem::remove(entry.path(), ec);
    }
}

// Draws ids until one matches neither an active nor a finished transfer, so a late chunk for a
// finished id never reaches a new transfer.
std::string Uploads::newTransferId() {
    while (true) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "up-%016llx", static_cast<unsigned long long>(rng_()));
        if (active_.count(buffer) == 0 && finished_.count(buffer) == 0) return buffer;
    }
}

Result<Uploads::Started> Uploads::start(uint64_t owner, const std::string& name, uint32_t totalChunks,
                                        TimePoint now) {
    // The smallest file of this many chunks has one byte in its last chunk.
    uint64_t smallest = totalChunks == 0 ? 0 : uint64_t{totalChunks - 1} * CHUNK_SIZE + 1;
    if (smallest > limits_.maxBytes) {
        return Error("the file is larger than the server's limit of " + std::to_string(limits_.maxBytes) + " bytes");
    }
    // Reuse needs heldCount of 0: once any chunk is written, another start gets a new transfer
    // with its own temporary file.
    for (auto& [id, t] : active_) {
        if (t.owner == owner && t.name == name && t.totalChunks == totalChunks && t.heldCount == 0) {
            t.lastActivity = now;
            return Started{id, std::nullopt};
        }
    }
    std::string id = newTransferId();
    Transfer t;
    t.owner = owner;
    t.name = name;
    t.totalChunks = totalChunks;
    t.held.assign(totalChunks, false);
    t.lastActivity = now;
    t.tempPath = incomingDir_ / (id + ".part");
    t.fd = ::open(t.tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (t.fd < 0) return Error("cannot store the upload", systemError("create"));
    // A zero-chunk upload never enters active_, and its empty file is renamed into place at once.
    // Its finished_ entry has totalChunks 0, so no later chunk is acknowledged.
    if (totalChunks == 0) {
        if (auto err = finish(t)) return *err;
        finished_[id] = Finished{owner, 0, now};
        return Started{id, CompletedUpload{owner, name, 0}};
    }
    active_.emplace(id, std::move(t));
    return Started{id, std::nullopt};
}

Uploads::ChunkOutcome Uploads::chunk(uint64_t owner, const UploadChunk& c, TimePoint now) {
    ChunkOutcome out;
    // Chunks for a finished transfer are not written anywhere, but they are acknowledged again in
    // case the sender missed the first acknowledgement.
    if (auto done = finished_.find(c.transferId); done != finished_.end()) {
        if (done->second.owner == owner && c.index < done->second.totalChunks) out.ack = c.index;
        return out;
    }
    auto it = active_.find(c.transferId);
    // An unknown id or another owner's transfer gets an empty outcome: no acknowledgement and no
    // failure.
    if (it == active_.end() || it->second.owner != owner) return out;
    Transfer& t = it->second;
    if (c.index >= t.totalChunks) return out;
    bool last = c.index + 1 == t.totalChunks;
    // Every chunk but the last is full; anything else would leave a hole.
    if (c.data.empty() || c.data.size() > CHUNK_SIZE || (!last && c.data.size() != CHUNK_SIZE)) return out;
    if (t.held[c.index]) {
        out.ack = c.index;
        return out;
    }
    // bytes counts each chunk only once. For example, with a limit of 10 and 8 bytes held, a
    // 3-byte chunk ends the whole transfer.
    if (t.bytes + c.data.size() > limits_.maxBytes) {
        out.failed = Error("the upload passed the server's limit of " + std::to_string(limits_.maxBytes) + " bytes");
        out.failedOwner = owner;
        discard(t);
        active_.erase(it);
        return out;
    }
    // Chunk i lands at i * CHUNK_SIZE, so chunks may arrive in any order and still fill their own
    // place.
    if (auto err = writeAll(t.fd, c.data, uint64_t{c.index} * CHUNK_SIZE)) {
        out.failed = Error("cannot store the upload", *err);
        out.failedOwner = owner;
        discard(t);
        active_.erase(it);
        return out;
    }
    t.held[c.index] = true;
    ++t.heldCount;
    t.bytes += c.data.size();
    t.lastActivity = now;
    out.ack = c.index;
    if (t.heldCount == t.totalChunks) {
        // The transfer leaves active_ whether finish succeeds or not; on failure, finish has
        // already removed the temporary file.
        if (auto err = finish(t)) {
            out.failed = *err;
            out.failedOwner = owner;
        } else {
            out.completed = CompletedUpload{owner, t.name, t.bytes};
            finished_[it->first] = Finished{owner, t.totalChunks, now};
        }
        active_.erase(it);
    }
    return out;
}

Status Uploads::finish(Transfer& t) {
    int fd = t.fd;
    // fd is cleared first so that a later discard does not close the descriptor a second time.
    t.fd = -1;
    bool synced = ::fdatasync(fd) == 0;
    Status err;
    if (!synced) err = Error("cannot store the upload", systemError("sync"));
    if (::close(fd) != 0 && !err) err = Error("cannot store the upload", systemError("close"));
    // The rename runs only after sync and close both succeed, and it replaces any file already
    // under that name.
    if (!err && std::rename(t.tempPath.c_str(), (filesDir_ / t.name).c_str()) != 0) {
        err = Error("cannot store the upload", systemError("rename"));
    }
    if (err) {
        std::error_code ec;
        std::filesystem::remove(t.tempPath, ec);
    }
    return err;
}

void Uploads::discard(Transfer& t) {
    if (t.fd >= 0) ::close(t.fd);
    t.fd = -1;
    std::error_code ec;
    std::filesystem::remove(t.tempPath, ec);
}

// Dropped transfers are reported with the bytes they held so far. finished_ ids stay for
// idleTimeout after completion, so late chunks are acknowledged until then.
std::vector<CompletedUpload> Uploads::expire(TimePoint now) {
    std::vector<CompletedUpload> dropped;
    for (auto it = active_.begin(); it != active_.end();) {
        if (now - it->second.lastActivity > limits_.idleTimeout) {
            dropped.push_back({it->second.owner, it->second.name, it->second.bytes});
            discard(it->second);
            it = active_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = finished_.begin(); it != finished_.end();) {
        it = now - it->second.at > limits_.idleTimeout ? finished_.erase(it) : std::next(it);
    }
    return dropped;
}

// Removes the owner's active transfers along with their temporary files, and also its finished
// ids, so its repeated chunks stop being acknowledged.
void Uploads::dropOwner(uint64_t owner) {
    for (auto it = active_.begin(); it != active_.end();) {
        if (it->second.owner == owner) {
            discard(it->second);
            it = active_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = finished_.begin(); it != finished_.end();) {
        it = it->second.owner == owner ? finished_.erase(it) : std::next(it);
    }
}

}  // namespace pellar::server
