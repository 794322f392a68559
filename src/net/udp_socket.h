// A UDP socket: connected to one peer (the client's) or bound and unconnected (the
// server's). Reads honour a read deadline, and close() wakes every blocked reader.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "common/time.h"
#include "common/wake_fd.h"
#include "protocol/bytes.h"

namespace pellar {

struct HostPort {
    std::string host;
    std::string port;
};

// Splits "host:port" or "[v6-address]:port".
Result<HostPort> splitHostPort(const std::string& address);

// A peer's address in the same "host:port" form.
std::string formatAddress(const sockaddr_storage& addr);

struct Received {
    size_t size = 0;        // bytes stored in the buffer
    bool truncated = false;  // the datagram was longer than the buffer
};

// One datagram for an unconnected socket to send.
struct Outgoing {
    sockaddr_storage to;
    Bytes datagram;
};

class UdpSocket {
public:
    // Resolves the address as a dialer would and connects a socket to it.
    static Result<std::unique_ptr<UdpSocket>> dial(const std::string& address);
    // Binds a socket to a local address for a server.
    static Result<std::unique_ptr<UdpSocket>> listen(const std::string& address);

    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Sends one datagram to the connected peer.
    Status send(ByteView datagram);
    // Sends one datagram to `peer` (unconnected sockets).
    Status sendTo(ByteView datagram, const sockaddr_storage& peer);

    // Sends datagrams to their peers, many to a system call. A datagram the system
    // refuses is skipped; the first such refusal is returned once all were tried.
    Status sendBatch(std::span<const Outgoing> batch);

    // Reads one datagram, waiting until the read deadline if one is set.
    Result<Received> recv(uint8_t* buffer, size_t capacity);
    Result<Received> recvFrom(uint8_t* buffer, size_t capacity, sockaddr_storage& peer);
    // Reads a datagram only when one is queued already; nothing when none is.
    Result<std::optional<Received>> recvFromQueued(uint8_t* buffer, size_t capacity, sockaddr_storage& peer);

    void setReadDeadline(TimePoint deadline);
    void clearReadDeadline();

    // Wakes blocked readers; every later read or write fails.
    void close();

    std::string localAddress() const;

    // Asks the kernel for a larger receive buffer, best effort.
    void growReceiveBuffer(int bytes);

private:
    explicit UdpSocket(int fd) : fd_(fd) {}
    Result<Received> receive(uint8_t* buffer, size_t capacity, sockaddr_storage* peer);

    int fd_;
    WakeFd closed_;                   // wakes readers blocked in poll()
    std::atomic<bool> isClosed_{false};  // tested on every call without a system call
    std::atomic<int64_t> deadlineNanos_{0};  // 0: no deadline
};

}  // namespace pellar
