/*
 * Wraps a POSIX UDP socket for clients and servers. dial and listen resolve the address and keep
 * the first candidate that connects or binds. Sends go out one by one or through sendmmsg in
 * groups of up to 64. Every receive passes through readWhenReady, which polls the socket beside
 * the closed_ wake descriptor under an optional read deadline. DatagramBatch holds fixed per-slot
 * buffers and headers that recvBatch reuses on every call: prepare resets them, recvmmsg fills
 * them and fill records the lengths.
 */
#include "net/udp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pellar {
namespace {

Error systemError(const std::string& op, int err) { return Error(op + ": " + std::strerror(err)); }

const Error CLOSED("use of closed network connection");

struct AddrInfoFree {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// An empty host means every local address when listening (AI_PASSIVE with a null host) and
// localhost when dialling.
Result<std::unique_ptr<addrinfo, AddrInfoFree>> resolve(const std::string& address, bool passive) {
    auto hp = splitHostPort(address);
    if (!hp.ok()) return hp.error();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    addrinfo* res = nullptr;
    const char* host = hp.value().host.empty() ? nullptr : hp.value().host.c_str();
    if (!passive && host == nullptr) host = "localhost";
    int rc = getaddrinfo(host, hp.value().port.c_str(), &hints, &res);
    if (rc != 0) return Error("lookup " + address + ": " + gai_strerror(rc));
    return std::unique_ptr<addrinfo, AddrInfoFree>(res);
}

}  // namespace

// Cuts at the last colon. "[::1]:80" gives host ::1 and port 80, ":8080" gives an empty host, and
// an unbracketed IPv6 host is refused for its extra colons.
Result<HostPort> splitHostPort(const std::string& address) {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return Error("address " + address + ": missing port in address");
    std::string host = address.substr(0, colon);
    std::string port = address.substr(colon + 1);
    if (!host.empty() && host.front() == '[') {
        if (host.back() != ']') return Error("address " + address + ": missing ']' in address");
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return Error("address " + address + ": too many colons in address");
    }
    if (port.empty()) return Error("address " + address + ": missing port in address");
    return HostPort{host, port};
}

// IPv6 hosts are bracketed so the text splits back with splitHostPort; any other family shows as
// "?".
std::string formatAddress(const sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    return "?";
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::dial(const std::string& address) {
    auto res = resolve(address, false);
    if (!res.ok()) return Error("dial udp " + address, res.error());
    int lastErr = 0;
    // Candidates are tried in lookup order; when all fail, the error reported is the last one's.
    for (addrinfo* ai = res.value().get(); ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastErr = errno;
            continue;
        }
        // Connecting fixes the peer, so send needs no address.
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return std::unique_ptr<UdpSocket>(new UdpSocket(fd));
        lastErr = errno;
        ::close(fd);
    }
    return Error("dial udp " + address, systemError("connect", lastErr));
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::listen(const std::string& address) {
    auto res = resolve(address, true);
    if (!res.ok()) return Error("listen udp " + address, res.error());
    int lastErr = 0;
    for (addrinfo* ai = res.value().get(); ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastErr = errno;
            continue;
        }
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) return std::unique_ptr<UdpSocket>(new UdpSocket(fd));
        lastErr = errno;
        ::close(fd);
    }
    return Error("listen udp " + address, systemError("bind", lastErr));
}

UdpSocket::~UdpSocket() { ::close(fd_); }

Status UdpSocket::send(ByteView datagram) {
    // A closed socket fails before the kernel is asked; only an interrupted call is retried.
    if (isClosed_.load()) return Error("write: " + CLOSED.message());
    while (::send(fd_, datagram.data(), datagram.size(), 0) < 0) {
        if (errno != EINTR) return systemError("write", errno);
    }
    return std::nullopt;
}

Status UdpSocket::sendTo(ByteView datagram, const sockaddr_storage& peer) {
    if (isClosed_.load()) return Error("write: " + CLOSED.message());
    // The address length follows the family; any family but IPv6 is given the IPv4 length.
    socklen_t len = peer.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    while (::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&peer), len) < 0) {
        if (errno != EINTR) return systemError("write", errno);
    }
    return std::nullopt;
}

// Sends count datagrams in groups of at most 64; describe gives datagram i and may set its
// header's destination. Example: 150 datagrams go as 64, 64 and 22. When sendmmsg takes fewer than
// asked, the next call resumes after the last one sent. Only the first error is returned.
template <typename Describe>
Status UdpSocket::sendMessages(size_t count, Describe describe) {
    if (isClosed_.load()) return Error("write: " + CLOSED.message());
    constexpr size_t MAX_BATCH = 64;
    Status firstError;
    size_t done = 0;
    while (done < count) {
        const size_t n = std::min(MAX_BATCH, count - done);
        // Zeroed so that fields describe leaves alone, such as control data and flags, are empty.
        mmsghdr messages[MAX_BATCH] = {};
        iovec parts[MAX_BATCH];
        for (size_t i = 0; i < n; ++i) {
            ByteView datagram = describe(done + i, messages[i].msg_hdr);
            // iovec takes a non-const pointer; sendmmsg only reads the bytes.
            parts[i] = iovec{const_cast<uint8_t*>(datagram.data()), datagram.size()};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int sent = ::sendmmsg(fd_, messages, static_cast<unsigned>(n), 0);
        if (sent < 0) {
            if (errno == EINTR) continue;
            // The first datagram was refused: note it, skip it, go on with the rest.
            if (!firstError) firstError = systemError("write", errno);
            sent = 1;
        }
        done += static_cast<size_t>(sent);
    }
    return firstError;
}

Status UdpSocket::sendBatch(std::span<const Outgoing> batch) {
    return sendMessages(batch.size(), [&](size_t i, msghdr& message) {
        const Outgoing& out = batch[i];
        message.msg_name = const_cast<sockaddr_storage*>(&out.to);
        message.msg_namelen = out.to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        return ByteView(out.datagram);
    });
}

Status UdpSocket::sendBatch(std::span<const Bytes> datagrams) {
    // No destination is set, so each datagram goes to the peer the socket was dialled to.
    return sendMessages(datagrams.size(), [&](size_t i, msghdr&) { return ByteView(datagrams[i]); });
}

// One block holds every slot: slot i starts at i * datagramSize, and its iovec is set here once
// for the batch's life.
DatagramBatch::DatagramBatch(size_t capacity, size_t datagramSize)
    : datagramSize_(datagramSize),
      storage_(new uint8_t[capacity * datagramSize]),
      peers_(capacity),
      parts_(capacity),
      headers_(capacity),
      lengths_(capacity, 0) {
    for (size_t i = 0; i < capacity; ++i) parts_[i] = iovec{storage_.get() + i * datagramSize, datagramSize};
}

ByteView DatagramBatch::datagram(size_t i) const {
    // With MSG_TRUNC the recorded length can exceed the slot, so the view is clipped to the bytes
    // actually stored.
    return ByteView(storage_.get() + i * datagramSize_, std::min(lengths_[i], datagramSize_));
}

// recvmmsg rewrites each address length and message length, so every header is rebuilt before each
// receive.
void DatagramBatch::prepare() {
    count_ = 0;
    for (size_t i = 0; i < headers_.size(); ++i) {
        headers_[i] = mmsghdr{};
        headers_[i].msg_hdr.msg_name = &peers_[i];
        headers_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        headers_[i].msg_hdr.msg_iov = &parts_[i];
        headers_[i].msg_hdr.msg_iovlen = 1;
    }
}

void DatagramBatch::fill(size_t received) {
    count_ = received;
    for (size_t i = 0; i < received; ++i) lengths_[i] = headers_[i].msg_len;
}

// Calls read until it yields data, the socket is closed, the deadline passes or a real error
// occurs. A deadline of 0 means none. It is tested before each read, so an expired deadline fails
// even with datagrams queued.
template <typename Read>
Result<size_t> UdpSocket::readWhenReady(Read read) {
    // Whatever is queued already is taken at once; poll() only when nothing is, so
    // that a burst costs no more than its reads.
    bool mayBeReady = true;
    while (true) {
        if (isClosed_.load()) return Error("read: " + CLOSED.message());
        int64_t deadline = deadlineNanos_.load();
        if (deadline != 0 && fromNanos(deadline) <= Clock::now()) return Error("read: i/o timeout");
        if (mayBeReady) {
            ssize_t n = read();
            if (n >= 0) return static_cast<size_t>(n);
            // EAGAIN means nothing is queued: fall through and wait.
            if (errno != EINTR && errno != EAGAIN) return systemError("read", errno);
        }
        int timeoutMs = -1;
        if (deadline != 0) {
            // Round up so that the wait never ends before the deadline.
            auto remaining = fromNanos(deadline) - Clock::now();
            // Example: 1.2ms left gives a 2ms wait, and a past deadline gives 0ms. After a
            // timed-out poll, the deadline test at the loop's top then always fails with a
            // timeout.
            timeoutMs = static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<milliseconds>(remaining).count()));
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {closed_.fd(), POLLIN, 0}};
        int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0 && errno != EINTR) return systemError("read", errno);
        // An interrupted poll, or a signal on closed_ alone, leaves mayBeReady false. The loop's
        // top then reports the close, or polls again.
        mayBeReady = ready > 0 && fds[0].revents != 0;
    }
}

Result<Received> UdpSocket::recv(uint8_t* buffer, size_t capacity) { return receive(buffer, capacity, nullptr); }

Result<Received> UdpSocket::recvFrom(uint8_t* buffer, size_t capacity, sockaddr_storage& peer) {
    return receive(buffer, capacity, &peer);
}

// A null peer asks for no sender address.
Result<Received> UdpSocket::receive(uint8_t* buffer, size_t capacity, sockaddr_storage* peer) {
    auto got = readWhenReady([&] {
        socklen_t len = sizeof(sockaddr_storage);
        // MSG_TRUNC makes the kernel report the datagram's real length.
        return ::recvfrom(fd_, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(peer),
                          peer != nullptr ? &len : nullptr);
    });
    if (!got.ok()) return got.error();
    // Example: a 2000-byte datagram read into 1500 bytes gives length 1500, marked truncated.
    return Received{std::min(got.value(), capacity), got.value() > capacity};
}

Result<size_t> UdpSocket::recvBatch(DatagramBatch& batch) {
    batch.prepare();
    auto got = readWhenReady([&]() -> ssize_t {
        // With MSG_TRUNC each message's length is the datagram's real length.
        return ::recvmmsg(fd_, batch.headers_.data(), static_cast<unsigned>(batch.headers_.size()),
                          MSG_TRUNC | MSG_DONTWAIT, nullptr);
    });
    if (!got.ok()) return got.error();
    batch.fill(got.value());
    // Gives how many datagrams arrived; datagram(i) reads each one.
    return got.value();
}

// Stored as nanoseconds, at least 1, because 0 stands for no deadline.
void UdpSocket::setReadDeadline(TimePoint deadline) { deadlineNanos_.store(std::max<int64_t>(toNanos(deadline), 1)); }

void UdpSocket::clearReadDeadline() { deadlineNanos_.store(0); }

// Does not close the descriptor, which the destructor does. The flag fails new calls, and the
// signal wakes any read waiting in poll and keeps waking later ones.
void UdpSocket::close() {
    isClosed_.store(true);
    closed_.signal();
}

std::string UdpSocket::localAddress() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // A failed lookup shows as "?".
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
    return formatAddress(addr);
}

void UdpSocket::growReceiveBuffer(int bytes) {
    // Forcing works past the system limit where permitted; otherwise take what is allowed.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
}

}  // namespace pellar
