// Upload throughput: an 8 MiB file over an encrypted connection to an in-process peer
// that acknowledges every chunk the moment it opens it, with the client's own timings.
// The window admits at most 64 chunks of 1024 bytes per 10 ms pass, so 6.5536 MB/s is
// the most an upload can reach; "ratio" is the measured rate against it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "client/client.h"
#include "protocol/codes.h"
#include "protocol/messages.h"
#include "support/captured_output.h"
#include "support/test_peer.h"

namespace pellar {
namespace {

constexpr size_t FILE_SIZE = 8 * 1024 * 1024;
constexpr double PACED_LIMIT_MB_PER_S = 64.0 * 1024 / 0.010 / 1e6;  // 6.5536

std::filesystem::path writeBenchFile(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const auto path = dir / "upload-8MiB.bin";
    std::string data(FILE_SIZE, '\0');
    uint32_t x = 12345;
    for (auto& c : data) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

void BM_Upload8MiB(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("pellar-upload-bench-" + std::to_string(::getpid()));
    const auto path = writeBenchFile(dir);

    testing::TestPeer peer;
    testing::CapturedOutput output;
    testing::InputPipe input;

    ClientConfig config;
    config.serverAddr = peer.address();
    config.username = "bench";
    config.inputFd = input.fd();
    config.outputFd = output.fd();
    config.escapeControls = false;
    config.downloadsDir = (dir / "downloads").string();
    Client client(config);  // default timings

    auto connected = std::async(std::launch::async, [&] { return client.Connect(); });
    peer.serveHandshake();
    peer.serveKeyExchange();
    if (auto err = connected.get()) {
        state.SkipWithError(("connect failed: " + err->message()).c_str());
        return;
    }
    std::thread runner([&] { client.Run(); });

    // The server: an identity for each start request, an acknowledgement for each chunk.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> chunksReceived{0};
    std::thread server([&] {
        while (!stop.load()) {
            auto got = peer.receive(milliseconds(100));
            if (!got || got->empty()) continue;
            if ((*got)[0] == CMD_FILE_START) {
                peer.send(asBytes("bench-transfer-0123456789abcdef"));
            } else if ((*got)[0] == CMD_FILE_CHUNK) {
                if (auto chunk = parseUploadChunk(ByteView(*got).subspan(1))) {
                    peer.send(uploadAckDatagram(chunk->index));
                    chunksReceived.fetch_add(1);
                }
            }
        }
    });

    const size_t chunksPerFile = (FILE_SIZE + CHUNK_SIZE - 1) / CHUNK_SIZE;
    double totalSeconds = 0;
    size_t completed = 0;
    for (auto _ : state) {
        const TimePoint start = Clock::now();
        input.write("/send " + path.string() + "\n");
        if (!output.waitFor("\rUpload complete for ", seconds(120), completed + 1)) {
            state.SkipWithError("the upload did not complete");
            break;
        }
        ++completed;
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        totalSeconds += elapsed;
    }

    input.write("/quit\n");
    runner.join();
    stop.store(true);
    server.join();
    std::filesystem::remove_all(dir);

    if (completed == 0 || totalSeconds <= 0) return;
    const double mbPerSecond = double(FILE_SIZE) * double(completed) / totalSeconds / 1e6;
    state.counters["MB/s"] = mbPerSecond;
    state.counters["ratio"] = mbPerSecond / PACED_LIMIT_MB_PER_S;
    // Chunks beyond one per index were retransmissions.
    state.counters["resent"] = double(chunksReceived.load()) - double(chunksPerFile * completed);
}

BENCHMARK(BM_Upload8MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace pellar

BENCHMARK_MAIN();
