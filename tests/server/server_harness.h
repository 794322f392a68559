// The real server run in-process on 127.0.0.1 with a port of its own, a data folder of
// its own, its log in a file and its operator console on pipes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "server/server.h"
#include "temp_dir.h"
#include "test_client.h"

namespace pellar::server::testing {

// Harness owns everything a server test needs: a temporary folder, the config, the log file
// descriptor and the two console pipes. start builds the server from the config, so config()
// changes must come before it.
class Harness {
public:
    explicit Harness(ServerTimings timings = {}) {
        config_.listen = "127.0.0.1:0";
        config_.dataDir = dir_.path() / "data";
        config_.timings = timings;
        // A fixed seed gives the server the same random choices on every run.
        config_.seed = 11;
        logFd_ = ::open((dir_.path() / "server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // In consoleIn_ the server reads end 0 and the test writes end 1. In consoleOut_ the
        // server writes end 1 and the test reads end 0. Failing to create either pipe aborts.
        if (::pipe2(consoleIn_, O_CLOEXEC) != 0 || ::pipe2(consoleOut_, O_CLOEXEC) != 0) std::abort();
        config_.logFd = logFd_;
        config_.consoleIn = consoleIn_[0];
        config_.consoleOut = consoleOut_[1];
    }
    ~Harness() {
        // The server is destroyed before the descriptors it was given are closed.
        server_.reset();
        for (int fd : {logFd_, consoleIn_[0], consoleIn_[1], consoleOut_[0], consoleOut_[1]}) ::close(fd);
    }

    ServerConfig& config() { return config_; }

    Status start() {
        auto s = Server::start(config_);
        // Status is an optional error: empty means the server started.
        if (!s.ok()) return s.error();
        server_ = std::move(s.value());
        return std::nullopt;
    }
    // Stops the server and starts it again on the same data folder (and a new port).
    Status restart() {
        // The old server must be destroyed before the new one opens the same data folder. The
        // listen address ends in :0, so the new server gets a new port.
        server_.reset();
        return start();
    }
    Server& server() { return *server_; }
    std::string address() const { return server_->address(); }

    std::unique_ptr<TestClient> client(bool encrypted = true, const std::string& via = "") {
        auto c = TestClient::dial(via.empty() ? address() : via);
        // Returns null when dialing fails or connect returns an error.
        if (!c || c->connect(encrypted)) return nullptr;
        return c;
    }

    // Writes a line to the operator console and reads what it answered.
    std::string operatorLine(const std::string& line, Duration wait = seconds(2)) {
        std::string text = line + "\n";
        // A short write gives an empty answer instead of waiting.
        if (::write(consoleIn_[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
        std::string out;
        TimePoint deadline = Clock::now() + wait;
        while (Clock::now() < deadline) {
            pollfd p{consoleOut_[0], POLLIN, 0};
            // The remaining time is clamped at 0, so a deadline that has passed becomes a poll
            // that does not block.
            int ms = static_cast<int>(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count());
            if (::poll(&p, 1, std::max(ms, 0)) <= 0) break;
            char buffer[4096];
            ssize_t n = ::read(consoleOut_[0], buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
            // A reply can arrive over several reads. Reading stops once the text ends in a
            // newline, when poll times out, or when read returns 0 or an error.
            if (!out.empty() && out.back() == '\n') break;
        }
        return out;
    }
    void closeConsoleInput() {
        ::close(consoleIn_[1]);
        // -1 marks the end as closed for the destructor's close loop.
        consoleIn_[1] = -1;
    }

    std::string log() const {
        std::ifstream in(dir_.path() / "server.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Waits for a log line containing `text`.
    bool logShows(const std::string& text, Duration wait = seconds(2)) const {
        TimePoint deadline = Clock::now() + wait;
        while (true) {
            // The whole log is re-read every 10 ms until the text appears or the wait runs out.
            if (log().find(text) != std::string::npos) return true;
            if (Clock::now() >= deadline) return false;
            ::usleep(10000);
        }
    }

    std::filesystem::path filesDir() const { return filesFolder(config_.dataDir); }
    const std::filesystem::path& root() const { return dir_.path(); }

private:
    TempDir dir_;
    ServerConfig config_;
    int logFd_ = -1;
    int consoleIn_[2] = {-1, -1};
    int consoleOut_[2] = {-1, -1};
    std::unique_ptr<Server> server_;
};

}  // namespace pellar::server::testing
