// Download throughput: an in-process server on 127.0.0.1 announces a 16 MiB file over
// an encrypted connection and keeps up to 256 chunks unacknowledged, sending the next
// one as each acknowledgement arrives. The client runs with its default timings; a
// download that needs a request pass is reported as an error, not as a figure.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "protocol/codes.h"
#include "protocol/messages.h"
#include "security/encryption_manager.h"
#include "support/captured_output.h"

namespace pellar {
namespace {

namespace fs = std::filesystem;

// Besides the file length, FILE_CHUNKS sizes the acknowledged vector, bounds every index the
// server accepts, and is the count that fileMatches regenerates and that the per-chunk counters
// divide by.
constexpr uint32_t FILE_CHUNKS = 16 * 1024;  // 16 MiB in chunks of 1024 bytes
// Size of the first burst in transfer; after it, each first acknowledgement of an index releases
// exactly one unsent chunk.
constexpr uint32_t WINDOW = 256;
// Wall-clock budget for the acknowledgement loop of one transfer, counted from after the first
// burst; when it runs out, transfer returns unfinished.
constexpr Duration TRANSFER_LIMIT = seconds(60);

// The bytes of chunk `index`, made again on demand so that the server holds no copy
// of the file and the process's peak memory is the client's.
void chunkData(uint32_t index, uint8_t* out) {
    // The seed depends only on the index, so every call for the same index yields the same bytes;
    // the +1 keeps index 0 from seeding zero, which the shift-xor-multiply steps would never
    // leave.
    uint64_t x = 0x9E3779B97F4A7C15ull * (uint64_t{index} + 1);
    // Eight bytes per step, so CHUNK_SIZE is taken to be a multiple of 8, as 1024 is.
    for (size_t i = 0; i < CHUNK_SIZE; i += 8) {
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 27;
        // Byte b takes bits 8b to 8b+7 of x, least significant first.
        for (size_t b = 0; b < 8; ++b) out[i + b] = static_cast<uint8_t>(x >> (8 * b));
    }
}

// User plus system CPU time of `who` in seconds: RUSAGE_SELF covers the whole process and
// RUSAGE_THREAD only the calling thread. Seconds and microseconds are summed apart, so a
// microsecond sum above one million still adds up correctly.
double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The process's resident-set high-water mark, in KiB on Linux; it never falls, so a reading after
// the runs covers everything before it.
long peakRssKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The server's side on a plain socket of its own: the handshake and key exchange, then
// the windowed transfer, taking acknowledgements and sending chunks in batches
// (recvmmsg, sendmmsg) so that the server costs as little of the machine as it can.
class Server {
public:
    // Most datagrams one recvmmsg or sendmmsg call handles; it also sizes all six buffer arrays.
    static constexpr size_t BATCH = 64;

    // Binds to loopback with port 0, so the kernel picks the port and address() reads it back.
    Server() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("cannot bind the server socket");
        }
        // SO_RCVBUFFORCE can pass the system cap but needs privilege; when it fails, SO_RCVBUF
        // asks for the same size, which the kernel may cap.
        int bytes = 4 * 1024 * 1024;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        }
        auto keys = EncryptionManager::NewEncryptionManager();
        if (!keys.ok()) throw std::runtime_error(keys.error().message());
        keys_ = std::move(keys.value());
        // Each receive buffer holds 2048 bytes; a longer datagram is cut to that length.
        for (auto& b : inbox_) b.resize(2048);
    }
    ~Server() { ::close(fd_); }

    // Reads the port back from the socket, since the constructor bound port 0.
    std::string address() const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }

    // The server's half of connecting; false when the client did something else.
    bool serveConnect() {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        // The client's SYN must arrive within 5 s.
        if (!waitReadable(seconds(5))) return false;
        // recvfrom keeps the sender's address so the socket can be connected to it.
        ssize_t n = ::recvfrom(fd_, inbox_[0].data(), inbox_[0].size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // The SYN has to be exactly one byte.
        if (n != 1 || inbox_[0][0] != CMD_CONNECT_SYN) return false;
        // From here on the socket talks to this client only.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&from), len) != 0) return false;
        sendRaw(Bytes{CMD_CONNECT_SYN_ACK});
        // receiveRaw gives nullopt on a timeout or error, which never equals a Bytes value, so a
        // silent client also ends here with false.
        if (receiveRaw() != Bytes{CMD_CONNECT_ACK}) return false;
        auto offer = receiveRaw();
        // The offer is the code byte followed by exactly PUBLIC_KEY_SIZE bytes of the client's
        // public key.
        if (!offer || offer->size() != 1 + PUBLIC_KEY_SIZE || (*offer)[0] != CMD_KEY_EXCHANGE) return false;
        // A non-empty status from SetSharedSecret is an error.
        if (keys_->SetSharedSecret(ByteView(*offer).subspan(1))) return false;
        // The server's public key goes back unsealed; only traffic after the confirmations is
        // sealed.
        sendRaw(makeDatagram(CMD_KEY_EXCHANGE, keys_->GetPublicKey()));
        if (receiveRaw() != Bytes{CMD_KEY_CONFIRM}) return false;
        sendRaw(Bytes{CMD_KEY_CONFIRM});
        return true;
    }

    struct Outcome {
        bool finished = false;  // every chunk acknowledged
        uint32_t requests = 0;  // request datagrams seen
    };

    // Announces `name` and sends every chunk with at most WINDOW unacknowledged.
    Outcome transfer(const std::string& name) {
        // Every datagram transfer sends or accepts is sealed, so the client must have finished the
        // key exchange.
        Outcome out;
        sendRaw(seal(makeDatagram(CMD_FILE_START, fileStartPayload(FILE_CHUNKS, name))));
        // Tracking each index means a repeated acknowledgement counts once.
        std::vector<bool> acknowledged(FILE_CHUNKS, false);
        uint32_t next = 0;
        uint32_t acked = 0;
        std::vector<uint32_t> toSend;
        // The first burst is indices 0 to 255, or fewer if the file has fewer chunks.
        for (; next < std::min(WINDOW, FILE_CHUNKS); ++next) toSend.push_back(next);
        sendChunks(toSend);

        const TimePoint limit = Clock::now() + TRANSFER_LIMIT;
        // Bounded: every pass takes at least one datagram or ends at the time limit.
        for (uint64_t pass = 0; acked < FILE_CHUNKS && pass < 4 * uint64_t{FILE_CHUNKS}; ++pass) {
            // The timeout shrinks as the limit nears; once it reaches zero, or poll reports
            // nothing in time, the loop ends and the outcome stays unfinished.
            if (!waitReadable(limit - Clock::now())) break;
            toSend.clear();
            const int got = receiveBatch();
            for (int m = 0; m < got; ++m) {
                // recvmmsg sets msg_len to the length of datagram m.
                auto opened = keys_->Decrypt(ByteView(inbox_[m].data(), messages_[m].msg_len));
                // Datagrams that fail to open or open to nothing are dropped.
                if (!opened.ok() || opened.value().empty()) continue;
                const Bytes& plain = opened.value();
                if (plain[0] != CMD_FILE_ACK && plain[0] != CMD_FILE_REQUEST_CHUNKS) continue;
                auto named = parseNamedIndices(ByteView(plain).subspan(1));
                // Datagrams for any other filename, such as an earlier iteration's, are ignored.
                if (!named || named->filename != name) continue;
                // A request resends every listed in-range index without touching the
                // acknowledgement count; the benchmark rejects any run that has one.
                if (plain[0] == CMD_FILE_REQUEST_CHUNKS) {
                    ++out.requests;
                    for (uint32_t i : named->indices) {
                        if (i < FILE_CHUNKS) toSend.push_back(i);
                    }
                    continue;
                }
                // Only the first index of an acknowledgement is used.
                const uint32_t index = named->indices.front();
                // Out-of-range and repeated acknowledgements are skipped, so acked counts distinct
                // indices and equals FILE_CHUNKS only when every chunk is confirmed.
                if (index >= FILE_CHUNKS || acknowledged[index]) continue;
                acknowledged[index] = true;
                ++acked;
                // After the 256-chunk burst, the first acknowledgement, say of chunk 0, sends
                // chunk 256, which keeps WINDOW fresh chunks outstanding until next runs out.
                if (next < FILE_CHUNKS) toSend.push_back(next++);
            }
            // New chunks and resends gathered in this pass leave together, in BATCH-sized sendmmsg
            // calls.
            sendChunks(toSend);
        }
        out.finished = acked == FILE_CHUNKS;
        return out;
    }

private:
    bool waitReadable(Duration timeout) {
        // Rounding up keeps a remainder under one millisecond from becoming a zero poll; zero or
        // negative time returns false without polling.
        const auto ms = std::chrono::ceil<milliseconds>(timeout).count();
        if (ms <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(ms)) == 1;
    }

    // Waits up to 5 s and copies the datagram out of inbox_[0]; a receive error gives nullopt.
    std::optional<Bytes> receiveRaw() {
        if (!waitReadable(seconds(5))) return std::nullopt;
        ssize_t n = ::recv(fd_, inbox_[0].data(), inbox_[0].size(), 0);
        if (n < 0) return std::nullopt;
        return Bytes(inbox_[0].begin(), inbox_[0].begin() + n);
    }

    // The result is discarded; a lost datagram shows up as a later wait timing out.
    void sendRaw(ByteView datagram) { (void)::send(fd_, datagram.data(), datagram.size(), 0); }

    Bytes seal(ByteView plain) const {
        auto sealed = keys_->Encrypt(plain);
        // A failed encryption yields an empty Bytes.
        return sealed.ok() ? std::move(sealed.value()) : Bytes{};
    }

    // Takes whatever is queued, up to one batch, without waiting.
    int receiveBatch() {
        // The headers are rebuilt on every call because recvmmsg writes into them.
        for (size_t m = 0; m < BATCH; ++m) {
            iovecs_[m] = iovec{inbox_[m].data(), inbox_[m].size()};
            messages_[m] = mmsghdr{};
            messages_[m].msg_hdr.msg_iov = &iovecs_[m];
            messages_[m].msg_hdr.msg_iovlen = 1;
        }
        int got = ::recvmmsg(fd_, messages_.data(), BATCH, MSG_DONTWAIT, nullptr);
        // With MSG_DONTWAIT, an empty queue (EAGAIN) and every other error both count as zero
        // datagrams.
        return got < 0 ? 0 : got;
    }

    void sendChunks(const std::vector<uint32_t>& indices) {
        // Plaintext layout: code byte, 4-byte index, then CHUNK_SIZE data bytes.
        Bytes plain(1 + 4 + CHUNK_SIZE);
        plain[0] = CMD_FILE_CHUNK;
        for (size_t from = 0; from < indices.size(); from += BATCH) {
            const size_t count = std::min(BATCH, indices.size() - from);
            for (size_t m = 0; m < count; ++m) {
                const uint32_t index = indices[from + m];
                // Most significant byte first: index 258 becomes 00 00 01 02.
                for (int b = 0; b < 4; ++b) plain[1 + b] = static_cast<uint8_t>(index >> (24 - 8 * b));
                chunkData(index, plain.data() + 5);
                // outbox_ keeps each group's sealed datagrams alive until sendmmsg has taken them.
                outbox_[m] = seal(plain);
                sendIovecs_[m] = iovec{outbox_[m].data(), outbox_[m].size()};
                sendMessages_[m] = mmsghdr{};
                sendMessages_[m].msg_hdr.msg_iov = &sendIovecs_[m];
                sendMessages_[m].msg_hdr.msg_iovlen = 1;
            }
            // Bounded: each round sends at least one datagram or gives up.
            for (size_t sent = 0, rounds = 0; sent < count && rounds < 1000; ++rounds) {
                int n = ::sendmmsg(fd_, sendMessages_.data() + sent, static_cast<unsigned>(count - sent), 0);
                if (n < 0 && errno != EINTR && errno != EAGAIN && errno != ENOBUFS) break;
                if (n > 0) sent += static_cast<size_t>(n);
            }
        }
    }

    int fd_ = -1;
    std::unique_ptr<EncryptionManager> keys_;
    // Slot 0 serves receiveRaw during the handshake and every slot serves receiveBatch; messages_
    // lengths stay valid only until the next receiveBatch.
    std::array<Bytes, BATCH> inbox_;
    std::array<iovec, BATCH> iovecs_{};
    std::array<mmsghdr, BATCH> messages_{};
    std::array<Bytes, BATCH> outbox_;
    std::array<iovec, BATCH> sendIovecs_{};
    std::array<mmsghdr, BATCH> sendMessages_{};
};

// True when the file on disk holds exactly the chunks the server sent.
bool fileMatches(const fs::path& path) {
    // A missing file fails the first read and so gives false.
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> expected(CHUNK_SIZE);
    std::vector<char> actual(CHUNK_SIZE);
    for (uint32_t i = 0; i < FILE_CHUNKS; ++i) {
        chunkData(i, expected.data());
        // A short read at any chunk means the file is too small.
        if (!in.read(actual.data(), static_cast<std::streamsize>(CHUNK_SIZE))) return false;
        if (std::memcmp(actual.data(), expected.data(), CHUNK_SIZE) != 0) return false;
    }
    // Anything past the last chunk makes the file too long.
    return in.peek() == std::char_traits<char>::eof();
}

void BM_Download16MiB(benchmark::State& state) {
    // The process id keeps simultaneous runs apart, and remove_all clears anything left by an
    // earlier run with the same id.
    const fs::path workDir = fs::temp_directory_path() / ("pellar-download-bench-" + std::to_string(::getpid()));
    fs::remove_all(workDir);
    fs::create_directories(workDir);
    // Read before the server and client exist, so the gap to the final peak is what they added.
    const long rssBeforeKiB = peakRssKiB();

    Server server;
    testing::CapturedOutput output;
    testing::InputPipe input;
    ClientConfig config;
    config.serverAddr = server.address();
    config.username = "bench";
    config.inputFd = input.fd();
    config.outputFd = output.fd();
    config.escapeControls = false;
    config.downloadsDir = (workDir / "downloads").string();
    config.timings = Timings{};  // the client's real defaults
    auto client = std::make_unique<Client>(config);

    // Connect blocks waiting for replies, so it runs on its own thread while this thread plays the
    // server.
    auto connected = std::async(std::launch::async, [&] { return client->Connect(); });
    const bool served = server.serveConnect();
    // A non-empty status is a connect error.
    auto status = connected.get();
    if (!served || status || !client->isEncrypted()) {
        state.SkipWithError("could not connect an encrypted client");
        return;
    }
    // Run blocks until the quit signal, so it needs its own thread.
    std::thread runner([&] { client->Run(); });

    double totalSeconds = 0;
    double clientCpu = 0;       // everything but the server's thread, while timed
    double serverCpuTotal = 0;
    uint64_t downloads = 0;
    uint32_t requests = 0;
    for (auto _ : state) {
        const std::string name = "bench-" + std::to_string(downloads) + ".bin";
        // The exact line the client prints once the file is saved, including the carriage return
        // and the next prompt.
        const std::string saved = "\rSuccessfully saved file to " + config.downloadsDir + "/" + name + " ✅\n> ";
        const double processBefore = cpuSeconds(RUSAGE_SELF);
        const double serverBefore = cpuSeconds(RUSAGE_THREAD);  // the server runs on this thread
        const TimePoint began = Clock::now();
        const Server::Outcome outcome = server.transfer(name);
        // The wait for the save line starts only after every chunk is acknowledged, and lasts up
        // to 30 s.
        const bool written = outcome.finished && output.waitFor(saved, seconds(30));
        const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
        const double serverCpu = cpuSeconds(RUSAGE_THREAD) - serverBefore;
        // Client CPU is the whole process's CPU less this thread's, so it covers every other
        // thread in the process.
        clientCpu += cpuSeconds(RUSAGE_SELF) - processBefore - serverCpu;
        serverCpuTotal += serverCpu;
        state.SetIterationTime(elapsed);

        requests += outcome.requests;
        const fs::path file = workDir / "downloads" / name;
        if (!written) {
            state.SkipWithError("download did not complete");
            break;
        }
        // A request counted by the server, or seen on the console, rejects the run so that the
        // figure always comes from an uninterrupted windowed transfer.
        if (outcome.requests != 0 || output.count("Requesting") != 0) {
            state.SkipWithError("the client needed a request pass");
            break;
        }
        if (!fileMatches(file)) {
            state.SkipWithError("the saved file differs from what was sent");
            break;
        }
        // Removing each file keeps the files from piling up across iterations.
        fs::remove(file);
        // Only successful iterations add to the time and the count, so MB_per_s covers only
        // completed downloads.
        totalSeconds += elapsed;
        ++downloads;
    }

    // Five downloads give 5 × 16384 × 1024 = 83,886,080 bytes.
    const double bytes = double(downloads) * FILE_CHUNKS * CHUNK_SIZE;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["MB_per_s"] = totalSeconds > 0 ? bytes / totalSeconds / 1e6 : 0;
    state.counters["peak_RSS_MiB"] = double(peakRssKiB()) / 1024;
    state.counters["RSS_before_MiB"] = double(rssBeforeKiB) / 1024;
    state.counters["request_passes"] = requests;
    const double chunks = double(downloads) * FILE_CHUNKS;
    state.counters["client_cpu_us_per_chunk"] = chunks > 0 ? clientCpu * 1e6 / chunks : 0;
    state.counters["server_cpu_us_per_chunk"] = chunks > 0 ? serverCpuTotal * 1e6 / chunks : 0;

    // Stop raises the quit signal and closes the socket, which lets Run return; destroying the
    // client then joins its tasks.
    client->Stop();
    runner.join();  // Run returns before the client goes away
    client.reset();
    fs::remove_all(workDir);
}

BENCHMARK(BM_Download16MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace pellar

BENCHMARK_MAIN();
