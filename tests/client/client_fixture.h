// A Client built in-process against a scripted peer, with its console on pipes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "client/client.h"
#include "protocol/codes.h"
#include "protocol/messages.h"
#include "support/captured_output.h"
#include "support/test_peer.h"

namespace pellar::testing {

// Timings for tests: the keep-alive tasks stay out of the way unless a test asks.
inline Timings quietTimings() {
    Timings t;
    t.heartbeatPeriod = seconds(600);
    t.livenessTick = seconds(600);
    t.livenessLimit = seconds(600);
    return t;
}

class ClientFixture : public ::testing::Test {
protected:
    void TearDown() override { stopClient(); }

    void makeClient(Timings timings = quietTimings(), std::string username = "alice") {
        ClientConfig config;
        config.serverAddr = peer.address();
        config.username = std::move(username);
        config.inputFd = input.fd();
        config.outputFd = output.fd();
        config.escapeControls = false;
        config.downloadsDir = (workDir / "downloads").string();
        config.timings = timings;
        client = std::make_unique<Client>(config);
    }

    // Connects with the peer completing the handshake and, when asked, the key exchange.
    void connect(bool encrypted = true, Timings timings = quietTimings()) {
        if (!client) makeClient(timings);
        auto result = std::async(std::launch::async, [this] { return client->Connect(); });
        peer.serveHandshake();
        if (encrypted) {
            peer.serveKeyExchange();
        } else {
            // Let the key exchange run out: the client then carries on in plain.
            ASSERT_TRUE(peer.receiveRaw());
        }
        auto status = result.get();
        ASSERT_FALSE(status) << status->message();
        // Tests compare what follows the connect lines: have them captured first.
        ASSERT_TRUE(output.waitFor("Successfully connected to"));
    }

    // Starts Run on a thread of its own, as the entry point's thread would.
    void run() {
        runner = std::thread([this] {
            client->Run();
            runReturned.store(true);
        });
    }

    // Connects, runs, and takes the first datagram the peer expects: none here, since
    // tests send the user name themselves when they need it.
    void connectAndRun(bool encrypted = true, Timings timings = quietTimings()) {
        connect(encrypted, timings);
        run();
    }

    // Run must have returned before the client goes away.
    void stopClient() {
        if (client) client->Stop();
        if (runner.joinable()) runner.join();
        client.reset();
    }

    // Types a line at the console.
    void type(std::string_view line) { input.write(std::string(line) + "\n"); }

    bool waitRunReturned(Duration timeout) {
        const TimePoint deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (runReturned.load()) return true;
            std::this_thread::sleep_for(milliseconds(5));
        }
        return runReturned.load();
    }

    std::filesystem::path makeWorkDir() {
        auto dir = std::filesystem::temp_directory_path() /
                   ("pellar-test-" + std::to_string(::getpid()) + "-" + std::to_string(++dirCounter));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        return dir;
    }

    ~ClientFixture() override { std::filesystem::remove_all(workDir); }

    inline static int dirCounter = 0;
    std::filesystem::path workDir = makeWorkDir();
    TestPeer peer;
    CapturedOutput output;
    InputPipe input;
    std::unique_ptr<Client> client;
    std::thread runner;
    std::atomic<bool> runReturned{false};
};

}  // namespace pellar::testing
