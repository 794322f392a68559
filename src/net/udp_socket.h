// A UDP socket: connected to one peer (the client's) or bound and unconnected (the
// server's). Reads honour a read deadline, and close() wakes every blocked reader.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// Room for many datagrams, filled by one read: each slot holds one datagram, its
// sender and whether it arrived cut short.
class DatagramBatch {
public:
    DatagramBatch(size_t capacity, size_t datagramSize);
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    size_t capacity() const { return headers_.size(); }
    // Datagrams held since the last read.
    size_t count() const { return count_; }
    // The bytes stored for datagram i (at most the slot's size).
    ByteView datagram(size_t i) const;
    // Datagram i was longer than its slot.
    bool truncated(size_t i) const { return lengths_[i] > datagramSize_; }
    const sockaddr_storage& peer(size_t i) const { return peers_[i]; }

private:
    friend class UdpSocket;
    void prepare();  // resets what the last read changed
    void fill(size_t received);

    size_t datagramSize_;
    std::unique_ptr<uint8_t[]> storage_;  // left untouched until read into
    std::vector<sockaddr_storage> peers_;
    std::vector<iovec> parts_;
    std::vector<mmsghdr> headers_;
    std::vector<size_t> lengths_;  // real lengths, beyond the slot when truncated
    size_t count_ = 0;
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
    // The same for a connected socket: every datagram goes to its peer.
    Status sendBatch(std::span<const Bytes> datagrams);

    // Reads one datagram, waiting until the read deadline if one is set.
    Result<Received> recv(uint8_t* buffer, size_t capacity);
    Result<Received> recvFrom(uint8_t* buffer, size_t capacity, sockaddr_storage& peer);
    // Reads every datagram already queued, as many as the batch holds, with one system
    // call; waits (until the read deadline if one is set) only when none is queued.
    // Gives the number read, at least one.
    Result<size_t> recvBatch(DatagramBatch& batch);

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
    // Runs `read`, a read that never blocks (a count, or -1 with errno), until it takes
    // something; polls between tries, honouring the read deadline and close().
    template <typename Read>
    Result<size_t> readWhenReady(Read read);
    // Sends `count` datagrams with sendmmsg; `describe(i, header)` gives datagram i
    // and fills in its address, if any.
    template <typename Describe>
    Status sendMessages(size_t count, Describe describe);

    int fd_;
    WakeFd closed_;                   // wakes readers blocked in poll()
    std::atomic<bool> isClosed_{false};  // tested on every call without a system call
    std::atomic<int64_t> deadlineNanos_{0};  // 0: no deadline
};

}  // namespace pellar
