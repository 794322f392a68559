// A small scripted PELLAR client for driving the server over loopback in tests: the
// handshake, the key exchange, sealed requests, and uploads and downloads done the
// way the real client does them. Every wait is bounded.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/time.h"
#include "net/udp_socket.h"
#include "protocol/bytes.h"
#include "security/encryption_manager.h"

namespace pellar::server::testing {

class TestClient {
public:
    // Dials the server; no datagram is sent yet.
    static std::unique_ptr<TestClient> dial(const std::string& address);

    // [16], waits for [17], sends [18].
    Status handshake(Duration timeout = seconds(3));
    // [23]+key, the server's [23]+key as its very next datagram, [24], the plain [24].
    Status keyExchange(Duration timeout = seconds(3));
    // Both of the above.
    Status connect(bool encrypted = true);

    bool sealed() const { return sealed_; }

    // Sends code+payload, sealed when the session is.
    void send(uint8_t code, ByteView payload = {});
    void send(uint8_t code, std::string_view text) { send(code, asBytes(text)); }
    void sendRaw(ByteView datagram);

    // The next datagram (opened when sealed) that `match` accepts; others that come
    // first are kept for later calls. Datagrams that fail to open are counted.
    using Match = std::function<bool(const Bytes&)>;
    std::optional<Bytes> next(Duration timeout, const Match& match);
    // Any datagram but a server heartbeat.
    std::optional<Bytes> next(Duration timeout = seconds(2));
    // The next text reply: a datagram not starting with a message code.
    std::optional<std::string> text(Duration timeout = seconds(2));
    // Sends a request and waits for its text reply.
    std::optional<std::string> request(uint8_t code, std::string_view payload = {}, Duration timeout = seconds(2));
    // Waits for a datagram with this code.
    std::optional<Bytes> message(uint8_t code, Duration timeout = seconds(2));

    // True when nothing but heartbeats arrives within `quiet`.
    bool silentFor(Duration quiet);

    // Uploads `data` as `name`; gives the transfer identity. Resends chunks that are not
    // acknowledged within `resend`, the whole upload bounded by `limit`.
    Result<std::string> upload(const std::string& name, ByteView data, Duration limit = seconds(10),
                               Duration resend = milliseconds(300));

    struct DownloadOptions {
        Duration limit = seconds(10);
        // Send [69] for missing chunks after this much silence; zero: never ask.
        Duration requestAfter = Duration::zero();
        // Announcement to wait for.
        Duration announceWait = seconds(2);
    };
    struct Downloaded {
        Bytes data;
        uint32_t totalChunks = 0;
        int requests = 0;  // [69] passes sent
    };
    Result<Downloaded> download(const std::string& name, DownloadOptions options);

    // Every datagram seen: none was longer than the client's buffers, and none failed
    // to open.
    size_t oversize() const { return oversize_; }
    size_t unopened() const { return unopened_; }

private:
    explicit TestClient(std::unique_ptr<UdpSocket> socket) : socket_(std::move(socket)) {}
    std::optional<Bytes> receiveOne(TimePoint deadline);

    std::unique_ptr<UdpSocket> socket_;
    std::unique_ptr<EncryptionManager> crypto_;
    bool sealed_ = false;
    bool connecting_ = true;
    std::deque<Bytes> backlog_;
    size_t oversize_ = 0;
    size_t unopened_ = 0;
};

// SHA-256 of the bytes, as hex.
std::string sha256Hex(ByteView data);

// Bytes that look random, from a seed.
Bytes patternBytes(size_t size, uint64_t seed);

}  // namespace pellar::server::testing
