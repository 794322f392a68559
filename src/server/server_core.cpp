/*
 * Turns each incoming datagram and each clock tick into protocol replies. onDatagram matches the
 * sender's address to a session and starts a new session on a connect request. Otherwise the
 * session's secure channel decides whether the datagram is dropped, answered with a repeated key
 * confirmation, or passed on to handle. handle deals with the handshake and disconnect codes
 * first. Every other code then settles the session and goes to its handler, which answers through
 * reply. Uploads are delegated to the Uploads object, while downloads sit in downloads_ by session
 * id and are paced by a DownloadPacer. onTick expires silent sessions, sends heartbeats, drives
 * download pacing and drops stalled uploads.
 */
#include "server/server_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/duration.h"
#include "common/unicode_text.h"
#include "net/udp_socket.h"
#include "protocol/codes.h"
#include "protocol/messages.h"
#include "server/commands.h"
#include "server/names.h"
#include "server/reply.h"

namespace pellar::server {
namespace {

// At most this many key names go into a key listing reply, though the reply still counts the rest;
// with 250 keys stored it lists 200 and adds "and 50 more".
constexpr size_t MAX_LISTED_KEYS = 200;

// Common tag for log lines; session 3 named guest3 gives "session 3 host:port (guest3)".
std::string sessionLabel(const Session& s) {
    return "session " + std::to_string(s.id) + " " + s.peer + " (" + s.name + ")";
}

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Count and noun together: plural(1, "user", "users") gives "1 user", while plural(0, ...) gives
// "0 users".
std::string plural(size_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

// The session table takes its capacity from settings.maxSessions. startedAt_ and lastHeartbeat_
// both start at now, so uptime counts from construction and the first heartbeat goes out one
// heartbeatPeriod later. rng_ is a seeded mt19937_64, so dice and eight-ball answers follow from
// the seed and the order of draws.
ServerCore::ServerCore(CoreSettings settings, Store& store, Uploads& uploads, std::filesystem::path filesDir,
                       EventLog& log, SendFunction send, uint64_t seed, TimePoint now)
    : settings_(settings),
      store_(store),
      uploads_(uploads),
      filesDir_(std::move(filesDir)),
      log_(log),
      send_(std::move(send)),
      rng_(seed),
      startedAt_(now),
      lastHeartbeat_(now),
      sessions_(settings.maxSessions) {}

ServerCore::~ServerCore() = default;

// ---- sending

void ServerCore::sendRaw(const Session& s, ByteView datagram) { send_(s.address, datagram); }

// Encrypts through the session's own channel before sending. If sealing fails, the datagram is
// dropped and only the log records it, so the caller gets no signal.
void ServerCore::sendSealed(const Session& s, ByteView datagram) {
    auto sealed = s.channel.seal(datagram);
    if (!sealed.ok()) {
        log_.write("seal failed for " + sessionLabel(s) + ": " + sealed.error().message());
        return;
    }
    send_(s.address, sealed.value());
}

// Handler replies always go through sendSealed; only handshake steps and key-exchange errors use
// sendRaw.
void ServerCore::reply(const Session& s, std::string_view text) { sendSealed(s, textDatagram(text)); }

// ---- sessions

void ServerCore::onDatagram(const sockaddr_storage& from, ByteView datagram, TimePoint now) {
    // Empty datagrams are ignored here, before datagram[0] is read.
    if (datagram.empty()) return;
    // The formatted address is the session key, so a client arriving from another port counts as
    // another session.
    std::string peer = formatAddress(from);
    Session* s = sessions_.find(peer);
    // A bare [16] is a new handshake, from a new address or one we know; a sealed
    // datagram is never a single byte.
    if (datagram[0] == CMD_CONNECT_SYN && (s == nullptr || !s->channel.sealed() || datagram.size() == 1)) {
        restartSession(from, peer, now);
        return;
    }
    if (s == nullptr) return;  // not connected: nothing to answer
    // Only RepeatConfirm and Process refresh lastHeard, so datagrams the channel drops cannot keep
    // a session from timing out.
    auto in = s->channel.open(datagram);
    switch (in.kind) {
        case SecureChannel::Incoming::Kind::Drop:
            return;
        // The channel flagged a repeated key confirmation, so the bare confirm code goes back
        // unsealed and the session counts as heard from.
        case SecureChannel::Incoming::Kind::RepeatConfirm:
            s->lastHeard = now;
            sendRaw(*s, makeDatagram(CMD_KEY_CONFIRM));
            return;
        case SecureChannel::Incoming::Kind::Process:
            s->lastHeard = now;
            // An opened datagram with no bytes counts as contact but is not handled, because
            // handle reads d[0].
            if (!in.datagram.empty()) handle(*s, in.datagram, now);
            return;
    }
}

// Any old session at this address is ended first. That closes its download, drops its uploads and
// frees its table slot before open runs.
void ServerCore::restartSession(const sockaddr_storage& from, const std::string& peer, TimePoint now) {
    if (Session* old = sessions_.find(peer)) endSession(*old, "restarted");
    auto opened = sessions_.open(from, peer, now);
    // open refuses only when the table is full, and nothing is sent back, so the client hears no
    // answer.
    if (!opened.ok()) {
        log_.write("refused " + peer + ": " + opened.error().message());
        return;
    }
    Session& s = *opened.value();
    log_.write("connect " + sessionLabel(s));
    // The acknowledgement goes unsealed because the new session has no keys yet.
    sendRaw(s, makeDatagram(CMD_CONNECT_SYN_ACK));
}

// The order matters. The download is closed and the uploads dropped while s is still valid, and
// remove comes last because it destroys the session.
void ServerCore::endSession(Session& s, std::string_view reason) {
    closeDownload(s);
    log_.write(std::string(reason) + " " + sessionLabel(s));
    uploads_.dropOwner(s.id);
    sessions_.remove(s.peer);  // `s` is gone from here on
}

// Works in two passes. Handshake and disconnect codes are handled without touching settled; any
// other code first settles a plain session and is then dispatched to its handler.
void ServerCore::handle(Session& s, ByteView d, TimePoint now) {
    // onDatagram passes only non-empty datagrams, so d[0] exists.
    uint8_t code = d[0];
    ByteView payload = d.subspan(1);
    switch (code) {
        case CMD_CONNECT_ACK:
            // The client's acknowledgement of the connect needs no answer and does not settle the
            // session.
            return;
        case CMD_KEY_EXCHANGE: {
            // Once the channel is sealed, a further key exchange is ignored.
            if (s.channel.sealed()) return;
            auto r = s.channel.keyExchange(payload);
            if (!r.ok()) {
                log_.write("key exchange failed for " + sessionLabel(s));
                // The failure is reported in the clear because no keys exist yet, and the session
                // stays open.
                sendRaw(s, textDatagram(errorReply("key exchange failed: " + r.error().message())));
                return;
            }
            // The channel's answer datagram goes out unsealed.
            sendRaw(s, r.value());
            return;
        }
        case CMD_KEY_CONFIRM:
            // confirm() yields a datagram only when it accepts the confirmation; only then is the
            // session settled and logged as encrypted.
            if (auto r = s.channel.confirm()) {
                sendRaw(s, *r);
                s.settled = true;
                log_.write("encrypted " + sessionLabel(s));
            } else if (!s.channel.sealed()) {
                sendRaw(s, textDatagram(errorReply("no key exchange is under way")));
            }
            return;
        case CMD_DISCONNECT:
            endSession(s, "disconnect");
            return;
        default:
            break;
    }
    // A client that goes on without a key exchange stays in the clear.
    if (s.channel.state() == SecureChannel::State::Plain) s.settled = true;
    switch (code) {
        case CMD_HEARTBEAT: return;
        case CMD_BROADCAST: return onBroadcast(s, payload);
        case CMD_STATUS: return onStatus(s, now);
        case CMD_PROCESS_DATA: return reply(s, reverseReply(toText(payload)));
        case CMD_TIME: return reply(s, timeReply(std::chrono::system_clock::now()));
        case CMD_SET_USERNAME: return onUsername(s, payload);
        case CMD_ECHO: return reply(s, echoReply(toText(payload)));
        case CMD_LIST_USERS: return onUsers(s);
        case CMD_PRIVATE_MSG: return onPrivateMessage(s, payload);
        case CMD_PING: return reply(s, serverReply("pong"));
        case CMD_DB_STORE: return onStore(s, payload);
        case CMD_DB_RETRIEVE: return onRetrieve(s, payload);
        case CMD_DB_LIST: return onListKeys(s);
        // Dice and eight-ball share rng_, so each answer depends on the seed and on every earlier
        // draw.
        case CMD_ROLL_DICE: return reply(s, diceReply(toText(payload), rng_));
        case CMD_EIGHT_BALL: return reply(s, eightBallReply(toText(payload), rng_));
        case CMD_VERSION: return reply(s, versionReply());
        case CMD_HELP: return reply(s, helpReply());
        case CMD_FILE_START: return onFileStart(s, payload, now);
        case CMD_FILE_CHUNK: return onFileChunk(s, payload, now);
        case CMD_FILE_ACK: return onDownloadAck(s, payload, now);
        case CMD_FILE_GET: return onFileGet(s, payload, now);
        case CMD_FILE_LIST: return onFileList(s);
        case CMD_FILE_REQUEST_CHUNKS: return onRequestChunks(s, payload, now);
        case CMD_FILE_DELETE: return onFileDelete(s, payload);
        default:
            // Unknown codes get an error that names the code in decimal; code 200 gives "unknown
            // command 200; /help lists the commands".
            return reply(s, errorReply("unknown command " + std::to_string(code) + "; /help lists the commands"));
    }
}

// ---- chat and users

void ServerCore::onUsername(Session& s, ByteView payload) {
    // Surrounding space is trimmed before checkUsername checks the form, which leaves rename to
    // check only uniqueness.
    std::string name(trimSpace(toText(payload)));
    if (auto err = checkUsername(name)) return reply(s, errorReply("cannot use that name: " + err->message()));
    // The old name is kept because rename overwrites s.name and the log line needs both.
    std::string before = s.name;
    switch (sessions_.rename(s, name)) {
        case SessionTable::Rename::Unchanged:
            return reply(s, serverReply("you are already " + name));
        case SessionTable::Rename::Taken:
            return reply(s, errorReply("the name " + name + " is taken; pick another"));
        case SessionTable::Rename::Done:
            log_.write("name " + before + " -> " + name + " session " + std::to_string(s.id));
            return reply(s, serverReply("you are now " + name));
    }
}

void ServerCore::onBroadcast(Session& s, ByteView payload) {
    std::string text = toText(payload);
    // A blank or all-space message is refused, but the text that is broadcast keeps its original
    // spacing.
    if (trimSpace(text).empty()) return reply(s, errorReply("nothing to send"));
    // The sender's client shows its own line, so the sender gets nothing back.
    Bytes line = textDatagram(chatLine(s.name, text));
    sessions_.forEach([&](const Session& other) {
        // The sender is skipped by address comparison, and unsettled sessions are skipped too.
        if (&other != &s && other.settled) sendSealed(other, line);
    });
}

void ServerCore::onPrivateMessage(Session& s, ByteView payload) {
    auto pm = parsePrivateMessage(payload);
    if (!pm) return reply(s, errorReply("a private message is /msg NAME TEXT"));
    std::string_view to = trimSpace(pm->recipient);
    // A parse failure, an empty recipient and an empty message all give the same usage error.
    if (to.empty() || trimSpace(pm->message).empty()) return reply(s, errorReply("a private message is /msg NAME TEXT"));
    Session* target = sessions_.findByName(to);
    if (target == nullptr) return reply(s, errorReply("no user named " + std::string(to) + " is online"));
    // An unsettled target is refused, in keeping with the rule that nothing reaches a session
    // before it settles.
    if (!target->settled) return reply(s, errorReply(target->name + " is still connecting; try again shortly"));
    // The message goes as received, untrimmed, and carries the sender's current name.
    reply(*target, privateLine(s.name, pm->message));
    reply(s, serverReply("message sent to " + target->name));
}

// Names come in byName order, comma separated, with the caller marked: "2 users online: alice
// (you), bob".
void ServerCore::onUsers(Session& s) {
    auto all = sessions_.byName();
    std::string text = plural(all.size(), "user", "users") + " online:";
    for (size_t i = 0; i < all.size(); ++i) {
        text += (i == 0 ? " " : ", ") + all[i]->name;
        if (all[i] == &s) text += " (you)";
    }
    reply(s, tagged("users", text));
}

// Operator view with one line per session, showing peer and channel state; unlike onUsers it has
// its own wording for an empty table.
std::string ServerCore::usersSummary() {
    auto all = sessions_.byName();
    if (all.empty()) return "no users online";
    std::string text = plural(all.size(), "user", "users") + " online:";
    for (const Session* s : all) {
        text += "\n  " + s->name + "  " + s->peer + (s->channel.sealed() ? "  encrypted" : "  plain");
    }
    return text;
}

void ServerCore::onStatus(Session& s, TimePoint now) {
    // Uptime counts from startedAt_, which is set at construction.
    auto up = std::chrono::duration_cast<seconds>(now - startedAt_);
    std::string text = plural(sessions_.size(), "user", "users") + " online (at most " +
                       std::to_string(settings_.maxSessions) + "), up " + formatDuration(up) + ", " +
                       plural(transfersRunning(), "transfer", "transfers") + " running; you are " + s.name +
                       (s.channel.sealed() ? ", encrypted" : ", not encrypted");
    reply(s, tagged("status", text));
}

// ---- store

void ServerCore::onStore(Session& s, ByteView payload) {
    std::string text = toText(payload);
    // splitFields gives views into text, which lets the key's offset be found by pointer
    // arithmetic below.
    auto fields = splitFields(text);
    // Fewer than two fields means a key with no value.
    if (fields.size() < 2) return reply(s, errorReply("write /store KEY VALUE"));
    std::string key(fields[0]);
    // The value is everything after the key, as written, less surrounding space.
    size_t keyEnd = static_cast<size_t>(fields[0].data() - text.data()) + fields[0].size();
    std::string value(trimSpace(std::string_view(text).substr(keyEnd)));
    // Size limits are checked before the store is touched, so the user gets a specific message.
    if (key.size() > MAX_STORE_KEY) {
        return reply(s, errorReply("a key is at most " + std::to_string(MAX_STORE_KEY) + " bytes"));
    }
    if (value.size() > MAX_STORE_VALUE) {
        return reply(s, errorReply("a value is at most " + std::to_string(MAX_STORE_VALUE) + " bytes"));
    }
    // A full store also comes back through this error path, with its own message.
    if (auto err = store_.put(key, value)) {
        log_.write("store failed: " + err->message());
        return reply(s, errorReply("not stored: " + err->message()));
    }
    reply(s, tagged("store", "saved " + key));
}

void ServerCore::onRetrieve(Session& s, ByteView payload) {
    std::string key(trimSpace(toText(payload)));
    if (key.empty()) return reply(s, errorReply("write /retrieve KEY"));
    // There are three outcomes: a read error, no row (an empty optional), or the stored value.
    auto got = store_.get(key);
    if (!got.ok()) {
        log_.write("retrieve failed: " + got.error().message());
        return reply(s, errorReply("cannot read the store"));
    }
    if (!got.value()) return reply(s, errorReply("nothing is stored under " + key));
    reply(s, tagged("store", key + " = " + *got.value()));
}

void ServerCore::onListKeys(Session& s) {
    auto got = store_.keys(MAX_LISTED_KEYS);
    if (!got.ok()) {
        log_.write("list keys failed: " + got.error().message());
        return reply(s, errorReply("cannot read the store"));
    }
    const auto& k = got.value();
    // total counts every key, not only those listed, so zero means the table is empty.
    if (k.total == 0) return reply(s, tagged("store", "nothing stored yet"));
    std::string text = plural(k.total, "key", "keys") + ":";
    for (size_t i = 0; i < k.keys.size(); ++i) text += (i == 0 ? " " : ", ") + k.keys[i];
    // With 250 keys the reply lists 200 names and then adds "and 50 more".
    if (k.total > k.keys.size()) text += " and " + std::to_string(k.total - k.keys.size()) + " more";
    reply(s, tagged("store", text));
}

// ---- uploads

size_t ServerCore::transfersRunning() const { return uploads_.active() + downloads_.size(); }

void ServerCore::onFileStart(Session& s, ByteView payload, TimePoint now) {
    auto start = parseFileStart(payload);
    if (!start) return reply(s, errorReply("upload refused: malformed request"));
    // The client's file name is checked and turned into the stored name before the capacity check.
    auto name = uploadFileName(start->filename);
    if (!name.ok()) return reply(s, errorReply("upload refused: " + name.error().message()));
    // The cap counts both directions server-wide, so this session's own running download counts
    // against its upload.
    if (transfersRunning() >= settings_.maxTransfers) {
        return reply(s, errorReply("upload refused: the server is busy with other transfers; try again later"));
    }
    // The upload is tied to s.id, which lets endSession and onTick drop it with dropOwner.
    auto started = uploads_.start(s.id, name.value(), start->totalChunks, now);
    if (!started.ok()) return reply(s, errorReply("upload refused: " + started.error().message()));
    // The transfer identity is the whole reply; it starts with 'u'.
    sendSealed(s, textDatagram(started.value().transferId));
    // When start already reports the upload complete, it is logged here as 0 bytes, since no chunk
    // will arrive to log it.
    if (const auto& done = started.value().completed) {
        log_.write("upload done " + inQuotes(done->name) + " 0 bytes " + sessionLabel(s));
    }
}

void ServerCore::onFileChunk(Session& s, ByteView payload, TimePoint now) {
    auto chunk = parseUploadChunk(payload);
    // Malformed chunks get no reply at all.
    if (!chunk) return;
    // A single outcome can carry an acknowledgement, a completion and a failure; each is handled
    // on its own, in that order.
    auto outcome = uploads_.chunk(s.id, *chunk, now);
    if (outcome.ack) sendSealed(s, uploadAckDatagram(*outcome.ack));
    if (outcome.completed) {
        log_.write("upload done " + inQuotes(outcome.completed->name) + " " + std::to_string(outcome.completed->bytes) +
                   " bytes " + sessionLabel(s));
    }
    if (outcome.failed) {
        log_.write("upload failed " + sessionLabel(s) + ": " + outcome.failed->message());
        reply(s, errorReply("upload failed: " + outcome.failed->message()));
    }
}

// ---- downloads

std::unique_ptr<ServerCore::Download> ServerCore::openDownload(const std::string& name, PacerSettings settings,
                                                               std::string& failure) {
    std::filesystem::path path = filesDir_ / name;
    // Both callers have checked the name with checkStoredFileName first. O_NOFOLLOW makes the open
    // fail on a symbolic link, and O_CLOEXEC keeps the descriptor out of child processes.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        failure = errno == ENOENT ? "no file named " + name : "cannot read " + name + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    // Anything that is not a regular file, such as a directory, is reported the same way as a
    // missing file.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        failure = "no file named " + name;
        return nullptr;
    }
    auto size = static_cast<uint64_t>(st.st_size);
    // Rounds up: if CHUNK_SIZE were 1000, a 2500-byte file would need 3 chunks and an empty file
    // 0.
    uint64_t chunks = (size + CHUNK_SIZE - 1) / CHUNK_SIZE;
    // The pacer counts chunks in 32 bits, so a larger count is refused.
    if (chunks > UINT32_MAX) {
        ::close(fd);
        failure = name + " is too large to send";
        return nullptr;
    }
    return std::make_unique<Download>(name, fd, size, DownloadPacer(static_cast<uint32_t>(chunks), settings));
}

// When announce is set, the file start (chunk count and name) goes out before the chunks the pacer
// picked in the same step.
void ServerCore::sendDownload(const Session& s, Download& d, const DownloadPacer::Send& what) {
    if (what.announce) {
        sendSealed(s, makeDatagram(CMD_FILE_START, fileStartPayload(d.pacer.totalChunks(), d.name)));
    }
    for (uint32_t index : what.chunks) {
        ByteView data = d.file.chunk(index);
        if (data.empty()) continue;  // the file shrank under us; the client will ask again
        sendSealed(s, makeDatagram(CMD_FILE_CHUNK, downloadChunkPayload(index, data)));
    }
}

// Closes the download only once the pacer reports every chunk acknowledged.
void ServerCore::finishDownloadIfDone(Session& s, Download& d) {
    if (d.pacer.complete()) closeDownload(s);
}

void ServerCore::closeDownload(const Session& s) {
    auto it = downloads_.find(s.id);
    // A session with no download is a no-op, so endSession and onTick can call this
    // unconditionally.
    if (it == downloads_.end()) return;
    const Download& d = *it->second;
    const DownloadPacer& p = d.pacer;
    // The summary is built before erase, because d and p refer into the entry that erase destroys.
    std::string what = inQuotes(d.name) + " " + std::to_string(d.file.size()) + " bytes, " +
                       std::to_string(p.ackedCount()) +
                       " of " + std::to_string(p.totalChunks()) + " chunks acknowledged, " + sessionLabel(s);
    // Drained: everything went out and was acknowledged or resent to the limit; the
    // client acknowledges no duplicate, so a lost acknowledgement stays lost.
    if (p.complete()) {
        log_.write("download done " + what);
    } else if (p.drained()) {
        log_.write("download sent " + what);
    } else {
        log_.write("download incomplete " + what);
    }
    downloads_.erase(it);
}

void ServerCore::onFileGet(Session& s, ByteView payload, TimePoint now) {
    std::string name = toText(payload);
    // The name rules are checked before the file system or the current download is touched.
    if (auto err = checkStoredFileName(name)) return reply(s, errorReply("cannot get that file: " + err->message()));
    if (auto it = downloads_.find(s.id); it != downloads_.end()) {
        // Chunks carry no name: a new download waits until the last one has nothing
        // more on the way.
        if (!it->second->pacer.drained()) {
            return reply(s, errorReply("the download of " + it->second->name + " is still running; wait for it"));
        }
        // A drained download is closed and logged before the new one takes its place.
        closeDownload(s);
    }
    // This check runs after the old download is closed, so a finished download does not count
    // against the session's next one.
    if (transfersRunning() >= settings_.maxTransfers) {
        return reply(s, errorReply("the server is busy with other transfers; try again later"));
    }
    std::string failure;
    auto d = openDownload(name, settings_.pacer, failure);
    if (!d) return reply(s, errorReply(failure));
    log_.write("download start " + inQuotes(name) + " " + std::to_string(d->file.size()) + " bytes " + sessionLabel(s));
    // The reference is taken before the unique_ptr moves into the map; the Download object itself
    // stays where it is.
    Download& ref = *d;
    downloads_[s.id] = std::move(d);
    sendDownload(s, ref, ref.pacer.start(now));
    // This check catches a pacer that is already complete as soon as it starts.
    finishDownloadIfDone(s, ref);
}

void ServerCore::onDownloadAck(Session& s, ByteView payload, TimePoint now) {
    auto ack = parseNamedIndices(payload);
    // Each acknowledgement must name the file and exactly one chunk index; anything else is
    // ignored.
    if (!ack || ack->indices.size() != 1) return;
    auto it = downloads_.find(s.id);
    // An ack for another name, or for a session with no download, is ignored, such as a late ack
    // after the download closed.
    if (it == downloads_.end() || it->second->name != ack->filename) return;
    Download& d = *it->second;
    // The pacer may answer an ack with further chunks to send.
    sendDownload(s, d, d.pacer.onAck(ack->indices[0], now));
    finishDownloadIfDone(s, d);
}

void ServerCore::onRequestChunks(Session& s, ByteView payload, TimePoint now) {
    auto request = parseNamedIndices(payload);
    if (!request) return;
    auto it = downloads_.find(s.id);
    if (it == downloads_.end() || it->second->name != request->filename) {
        // The download closed here already (done as far as we could tell, or idle):
        // serve the request from the stored file, unless another download is running.
        if (it != downloads_.end() && !it->second->pacer.drained()) return;
        // A bad name is ignored without a reply, unlike in onFileGet.
        if (checkStoredFileName(request->filename)) return;
        std::string failure;
        auto d = openDownload(request->filename, settings_.pacer, failure);
        if (!d) return reply(s, errorReply(failure));
        // The pacer is swapped for one that serves requested chunks only; it keeps the chunk count
        // computed from the file.
        d->pacer = DownloadPacer::forRequests(d->pacer.totalChunks(), settings_.pacer, now);
        downloads_[s.id] = std::move(d);
        // it is looked up again because the earlier iterator may be end() or point at the entry
        // just replaced.
        it = downloads_.find(s.id);
    }
    Download& d = *it->second;
    sendDownload(s, d, d.pacer.onRequest(request->indices, now));
}

// ---- stored files

void ServerCore::onFileList(Session& s) {
    std::vector<std::pair<std::string, uint64_t>> files;
    std::error_code ec;
    // A directory that cannot be opened sets ec and yields no entries; ec is checked after the
    // loop.
    for (const auto& entry : std::filesystem::directory_iterator(filesDir_, ec)) {
        std::error_code fileEc;
        // Entries that are not regular files, or whose type cannot be read, are skipped.
        if (!entry.is_regular_file(fileEc)) continue;
        uint64_t size = entry.file_size(fileEc);
        // A size that cannot be read shows as 0 instead of dropping the file.
        files.emplace_back(entry.path().filename().string(), fileEc ? 0 : size);
    }
    if (ec) return reply(s, errorReply("cannot list the files"));
    if (files.empty()) return reply(s, tagged("files", "no files stored"));
    // The pairs sort by name first, so the listing is in byte order of the file names.
    std::sort(files.begin(), files.end());
    std::string text = plural(files.size(), "file", "files") + ":";
    for (const auto& [name, size] : files) text += "\n  " + name + "  " + plural(size, "byte", "bytes");
    reply(s, tagged("files", text));
}

void ServerCore::onFileDelete(Session& s, ByteView payload) {
    std::string name = toText(payload);
    if (auto err = checkStoredFileName(name)) return reply(s, errorReply("cannot delete that file: " + err->message()));
    std::filesystem::path path = filesDir_ / name;
    std::error_code ec;
    // symlink_status looks at the link itself, so a symbolic link in the directory is reported as
    // missing and never followed.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) {
        return reply(s, errorReply("no file named " + name));
    }
    // remove returns false when nothing was removed; that case and a set ec give the same error.
    if (!std::filesystem::remove(path, ec) || ec) return reply(s, errorReply("cannot delete " + name));
    log_.write("delete " + inQuotes(name) + " " + sessionLabel(s));
    reply(s, tagged("files", "deleted " + name));
}

// ---- time

void ServerCore::onTick(TimePoint now) {
    // Expired sessions come back owned by this loop, so gone stays valid while its download and
    // uploads are cleaned up.
    for (auto& gone : sessions_.expire(now, settings_.sessionTimeout)) {
        closeDownload(*gone);
        log_.write("timeout " + sessionLabel(*gone));
        uploads_.dropOwner(gone->id);
    }
    // With a 15 second period, ticks at 10 and 16 seconds after the last beat send one beat, at
    // 16, and restart the count from there.
    if (now - lastHeartbeat_ >= settings_.heartbeatPeriod) {
        lastHeartbeat_ = now;
        Bytes beat = makeDatagram(CMD_SERVER_HEARTBEAT);
        sessions_.forEach([&](const Session& s) {
            if (s.settled) sendSealed(s, beat);
        });
    }
    // Idle ids are gathered first and closed after the loop, because closeDownload erases from
    // downloads_, which the loop is walking.
    std::vector<uint64_t> idle;
    for (auto& [id, d] : downloads_) {
        Session* s = sessions_.findById(id);
        // A download whose session no longer exists is collected together with the idle ones.
        if (s == nullptr || d->pacer.idle(now)) {
            idle.push_back(id);
            continue;
        }
        sendDownload(*s, *d, d->pacer.tick(now));
    }
    for (uint64_t id : idle) {
        if (Session* s = sessions_.findById(id)) {
            closeDownload(*s);
        } else {
            downloads_.erase(id);
        }
    }
    // A stalled upload is reported to its owner only if that session still exists.
    for (const auto& dropped : uploads_.expire(now)) {
        Session* s = sessions_.findById(dropped.owner);
        log_.write("upload dropped (idle) " + inQuotes(dropped.name) +
                   (s != nullptr ? " " + sessionLabel(*s) : std::string()));
        if (s != nullptr) reply(*s, errorReply("the upload of " + dropped.name + " stalled and was dropped"));
    }
}

// ---- operator

bool ServerCore::kick(std::string_view name) {
    Session* s = sessions_.findByName(name);
    if (s == nullptr) return false;
    // The disconnect is sealed and sent before endSession removes the session and its channel.
    sendSealed(*s, makeDatagram(CMD_DISCONNECT));
    endSession(*s, "kick");
    return true;
}

size_t ServerCore::announce(std::string_view text) {
    // fitText trims the text so that it fits in one datagram after the code byte.
    Bytes datagram = makeDatagram(CMD_SERVER_ANNOUNCEMENT, asBytes(fitText(text, MAX_DATAGRAM - 1)));
    size_t n = 0;
    sessions_.forEach([&](const Session& s) {
        // Unsettled sessions are skipped and are not counted.
        if (!s.settled) return;
        sendSealed(s, datagram);
        ++n;
    });
    log_.write("announce to " + plural(n, "session", "sessions"));
    return n;
}

}  // namespace pellar::server
