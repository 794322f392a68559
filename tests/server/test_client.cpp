/*
 * Implements a test client holding a UDP socket, an optional encryption manager, and a backlog of
 * datagrams received but not yet asked for. receiveOne reads one datagram and opens it once the
 * session is sealed; next searches the backlog before reading and parks what does not match, and
 * text, request, message and silentFor are filters over next. connect runs handshake and then
 * keyExchange, which sets sealed_ so that later sends and receives go through crypto_. upload and
 * download run windowed, acknowledged chunk transfers on top of this, and two free helpers give a
 * hex SHA-256 and seeded pseudo-random bytes.
 */
#include "test_client.h"

#include <openssl/evp.h>

#include <map>
#include <random>
#include <vector>

#include "protocol/codes.h"
#include "protocol/download_state.h"
#include "protocol/messages.h"

namespace pellar::server::testing {

// The constructor is private, so the pointer is built with new instead of make_unique; a failed
// dial gives nullptr.
std::unique_ptr<TestClient> TestClient::dial(const std::string& address) {
    auto s = UdpSocket::dial(address);
    if (!s.ok()) return nullptr;
    return std::unique_ptr<TestClient>(new TestClient(std::move(s.value())));
}

// The send result is discarded; a lost datagram surfaces only as a later timeout.
void TestClient::sendRaw(ByteView datagram) { (void)socket_->send(datagram); }

void TestClient::send(uint8_t code, ByteView payload) {
    Bytes plain = makeDatagram(code, payload);
    // Before the key exchange datagrams go out plain; once sealed, a failed encryption sends
    // nothing.
    if (!sealed_) return sendRaw(plain);
    auto sealed = crypto_->Encrypt(plain);
    if (sealed.ok()) sendRaw(sealed.value());
}

// One 64 KiB buffer holds any UDP datagram. A receive error or timeout ends with nullopt. Sizes
// are checked against the buffer the real client would have in the current phase, and a datagram
// that fails to decrypt is counted and skipped while time remains.
std::optional<Bytes> TestClient::receiveOne(TimePoint deadline) {
    std::vector<uint8_t> buffer(65536);
    while (Clock::now() < deadline) {
        socket_->setReadDeadline(deadline);
        auto got = socket_->recv(buffer.data(), buffer.size());
        if (!got.ok()) return std::nullopt;
        size_t limit = connecting_ ? CONNECT_BUFFER_SIZE : RECEIVE_BUFFER_SIZE;
        if (got.value().size > limit) ++oversize_;
        ByteView raw(buffer.data(), got.value().size);
        if (!sealed_) return Bytes(raw.begin(), raw.end());
        auto opened = crypto_->Decrypt(raw);
        if (opened.ok()) return std::move(opened.value());
        ++unopened_;
    }
    return std::nullopt;
}

std::optional<Bytes> TestClient::next(Duration timeout, const Match& match) {
    // The backlog is searched in arrival order, so an earlier parked match wins over new
    // datagrams; returning right after erase avoids using the invalidated iterator.
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
        if (match(*it)) {
            Bytes d = std::move(*it);
            backlog_.erase(it);
            return d;
        }
    }
    TimePoint deadline = Clock::now() + timeout;
    while (true) {
        auto d = receiveOne(deadline);
        if (!d) return std::nullopt;
        if (match(*d)) return d;
        // Past 10000 parked datagrams, further non-matching ones are dropped.
        if (backlog_.size() < 10000) backlog_.push_back(std::move(*d));
    }
}

std::optional<Bytes> TestClient::next(Duration timeout) {
    // Empty datagrams count as a match so that they surface instead of being parked.
    return next(timeout, [](const Bytes& d) { return d.empty() || d[0] != CMD_SERVER_HEARTBEAT; });
}

std::optional<std::string> TestClient::text(Duration timeout) {
    auto d = next(timeout, [](const Bytes& d) { return d.empty() || !isServerMessageCode(d[0]); });
    if (!d) return std::nullopt;
    return toText(*d);
}

std::optional<std::string> TestClient::request(uint8_t code, std::string_view payload, Duration timeout) {
    send(code, payload);
    return text(timeout);
}

std::optional<Bytes> TestClient::message(uint8_t code, Duration timeout) {
    return next(timeout, [code](const Bytes& d) { return !d.empty() && d[0] == code; });
}

// Heartbeats do not break the silence, because next(Duration) skips them.
bool TestClient::silentFor(Duration quiet) { return !next(quiet).has_value(); }

// Resets all session state so that a client can handshake again; clearing the backlog keeps stale
// datagrams from satisfying later waits. Anything other than a one-byte [17] is parked.
Status TestClient::handshake(Duration timeout) {
    connecting_ = true;
    sealed_ = false;
    crypto_.reset();
    backlog_.clear();
    sendRaw(makeDatagram(CMD_CONNECT_SYN));
    auto d = next(timeout, [](const Bytes& d) { return d.size() == 1 && d[0] == CMD_CONNECT_SYN_ACK; });
    if (!d) return Error("no [17] within the time");
    sendRaw(makeDatagram(CMD_CONNECT_ACK));
    return std::nullopt;
}

Status TestClient::keyExchange(Duration timeout) {
    auto made = EncryptionManager::NewEncryptionManager();
    if (!made.ok()) return made.error();
    crypto_ = std::move(made.value());
    // The server's key must be the very next datagram, so anything already parked fails the
    // exchange; receiveOne is used below instead of next for the same reason.
    if (!backlog_.empty()) return Error("datagrams came before the key exchange");
    sendRaw(makeDatagram(CMD_KEY_EXCHANGE, crypto_->GetPublicKey()));
    TimePoint deadline = Clock::now() + timeout;
    auto reply = receiveOne(deadline);
    // A repeated [17] belongs to the handshake (a lossy link may double it).
    while (reply && *reply == makeDatagram(CMD_CONNECT_SYN_ACK)) reply = receiveOne(deadline);
    if (!reply) return Error("no reply to the key exchange");
    // The reply must be exactly the code byte followed by a public key.
    if (reply->size() != 1 + PUBLIC_KEY_SIZE || (*reply)[0] != CMD_KEY_EXCHANGE) {
        return Error("the next datagram after [23] was not [23]+key: " + toText(*reply));
    }
    if (auto err = crypto_->SetSharedSecret(ByteView(*reply).subspan(1))) return err;
    sendRaw(makeDatagram(CMD_KEY_CONFIRM));
    auto confirm = receiveOne(Clock::now() + timeout);
    while (confirm && *confirm == reply.value()) confirm = receiveOne(Clock::now() + timeout);
    if (!confirm || *confirm != makeDatagram(CMD_KEY_CONFIRM)) return Error("no plain [24] after [24]");
    sealed_ = true;
    connecting_ = false;
    return std::nullopt;
}

Status TestClient::connect(bool encrypted) {
    if (auto err = handshake()) return err;
    if (encrypted) return keyExchange();
    // Without encryption the connecting phase ends here, switching receiveOne to the larger buffer
    // limit.
    connecting_ = false;
    return std::nullopt;
}

Result<std::string> TestClient::upload(const std::string& name, ByteView data, Duration limit, Duration resend) {
    // Ceiling division: 2*CHUNK_SIZE+1 bytes gives 3 chunks, the last holding one byte, and empty
    // data gives 0, so the loop below never runs.
    uint32_t total = static_cast<uint32_t>((data.size() + CHUNK_SIZE - 1) / CHUNK_SIZE);
    send(CMD_FILE_START, fileStartPayload(total, name));
    auto id = text(seconds(5));
    if (!id) return Error("no reply to FILE_START");
    // A reply that is empty, too long or holds a space is taken as a refusal text, not a transfer
    // identity.
    if (id->empty() || id->size() > MAX_TRANSFER_ID || id->find(' ') != std::string::npos) {
        return Error("refused: " + *id);
    }
    auto sendChunk = [&](uint32_t i) {
        size_t off = size_t{i} * CHUNK_SIZE;
        size_t len = std::min(CHUNK_SIZE, data.size() - off);
        send(CMD_FILE_CHUNK, uploadChunkPayload(i, *id, data.subspan(off, len)));
    };
    // acked keeps duplicate acknowledgements from being counted twice.
    std::vector<bool> acked(total, false);
    uint32_t ackedCount = 0;
    uint32_t next = 0;
    std::map<uint32_t, TimePoint> inFlight;
    TimePoint deadline = Clock::now() + limit;
    while (ackedCount < total) {
        TimePoint now = Clock::now();
        if (now > deadline) return Error("upload timed out with " + std::to_string(ackedCount) + " acknowledged");
        // At most 64 chunks are unacknowledged at a time, and each records its send time.
        while (inFlight.size() < 64 && next < total) {
            sendChunk(next);
            inFlight[next++] = now;
        }
        // this-> is needed because the local counter next hides the member function.
        auto ack = this->next(milliseconds(20), [](const Bytes& d) { return !d.empty() && d[0] == CMD_FILE_ACK; });
        if (ack) {
            // An acknowledgement is the code byte plus a 4-byte chunk index.
            if (ack->size() != 5) return Error("an upload acknowledgement is not 5 bytes");
            uint32_t index = readU32(*ack, 1);
            if (index >= total) return Error("acknowledgement of a chunk never sent");
            if (!acked[index]) {
                acked[index] = true;
                ++ackedCount;
            }
            inFlight.erase(index);
        }
        now = Clock::now();
        // Any chunk unacknowledged for resend or longer is sent again and its clock restarted.
        for (auto& [index, sentAt] : inFlight) {
            if (now - sentAt >= resend) {
                sendChunk(index);
                sentAt = now;
            }
        }
    }
    return *id;
}

Result<TestClient::Downloaded> TestClient::download(const std::string& name, DownloadOptions options) {
    send(CMD_FILE_GET, name);
    // Chunks before the announcement are dropped, as the real client does.
    TimePoint announceDeadline = Clock::now() + options.announceWait;
    std::optional<FileStart> announced;
    while (!announced) {
        auto d = next(announceDeadline - Clock::now(), [](const Bytes& d) {
            return !d.empty() && d[0] != CMD_SERVER_HEARTBEAT;
        });
        if (!d) return Error("no announcement");
        // A datagram without a message code is a text reply and becomes the error; other message
        // codes seen before FILE_START are dropped.
        if (!isServerMessageCode((*d)[0])) return Error(toText(*d));
        if ((*d)[0] == CMD_FILE_START) announced = parseFileStart(ByteView(*d).subspan(1));
    }
    if (announced->filename != name) return Error("announced " + announced->filename);
    Downloaded out;
    out.totalChunks = announced->totalChunks;
    // state keeps received chunks; accept gives an index only for a chunk it takes, and only that
    // chunk is acknowledged.
    DownloadState state(announced->totalChunks);
    TimePoint deadline = Clock::now() + options.limit;
    TimePoint lastChunk = Clock::now();
    while (!state.complete()) {
        TimePoint now = Clock::now();
        if (now > deadline) {
            return Error("download timed out with " + std::to_string(state.receivedCount()) + " of " +
                         std::to_string(state.totalChunks()));
        }
        auto d = next(milliseconds(20), [](const Bytes& d) {
            return !d.empty() && (d[0] == CMD_FILE_CHUNK || d[0] == CMD_FILE_START);
        });
        if (d && (*d)[0] == CMD_FILE_CHUNK) {
            lastChunk = Clock::now();
            // One code byte, a 4-byte index and at most CHUNK_SIZE bytes of data.
            if (d->size() > 1 + 4 + CHUNK_SIZE) return Error("a chunk holds more than 1024 bytes");
            if (auto index = state.accept(ByteView(*d).subspan(1))) send(CMD_FILE_ACK, downloadAckPayload(name, *index));
        }
        // After requestAfter with no chunk, the missing indices are asked for, capped at
        // MAX_INDICES_PER_REQUEST per request, and the timer restarts so requests stay spaced
        // apart.
        if (options.requestAfter > Duration::zero() && Clock::now() - lastChunk > options.requestAfter) {
            auto missing = state.missing();
            if (missing.size() > MAX_INDICES_PER_REQUEST) missing.resize(MAX_INDICES_PER_REQUEST);
            send(CMD_FILE_REQUEST_CHUNKS, requestChunksPayload(name, missing));
            ++out.requests;
            lastChunk = Clock::now();
        }
    }
    state.forEachChunk([&](ByteView chunk) {
        appendBytes(out.data, chunk);
        return true;
    });
    return out;
}

std::string sha256Hex(ByteView data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    // Each digest byte becomes two lowercase digits, high nibble first: 0xab gives "ab".
    for (unsigned int i = 0; i < len; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 15];
    }
    return out;
}

// mt19937_64 is fully specified by the standard, so a seed always gives the same bytes; each byte
// is the low 8 bits of one draw.
Bytes patternBytes(size_t size, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

}  // namespace pellar::server::testing
