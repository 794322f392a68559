// The real pellar-server and pellar-client programs, started as child processes on
// 127.0.0.1, each with a folder of its own, and driven through their consoles.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/time.h"
#include "server/temp_dir.h"
#include "server/wildcard.h"
#include "support/child_process.h"

namespace pellar::e2e {

namespace fs = std::filesystem;
using pellar::server::testing::TempDir;
using pellar::server::testing::wildcardMatch;
using pellar::testing::CapturedOutput;
using pellar::testing::ChildProcess;

inline const std::string SERVER_PROGRAM = std::string(PELLAR_BINARY_DIR) + "/src/server/pellar-server";
inline const std::string CLIENT_PROGRAM = std::string(PELLAR_BINARY_DIR) + "/src/client/pellar-client";

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes without a pattern, the same for the same seed.
inline std::string randomBytes(size_t size, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
        uint64_t word = rng();
        for (size_t k = 0; k < 8 && i + k < size; ++k) bytes[i + k] = static_cast<char>(word >> (8 * k));
    }
    return bytes;
}

// The file at `path` holds exactly `expected`; otherwise tells where they part.
inline ::testing::AssertionResult holdsBytes(const fs::path& path, const std::string& expected) {
    if (!fs::exists(path)) return ::testing::AssertionFailure() << path << " does not exist";
    const std::string actual = readFile(path);
    if (actual == expected) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    return ::testing::AssertionFailure() << path << " holds " << actual.size() << " bytes, expected " << expected.size()
                                         << "; first difference at byte " << at;
}

// The names in a folder, sorted; none when it does not exist.
inline std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A pellar-server on a port the system picks, its operator console on a pipe.
class ServerProcess {
public:
    explicit ServerProcess(const fs::path& dataDir, const std::vector<std::string>& extra = {})
        : process_(SERVER_PROGRAM, arguments(dataDir, extra)) {
        // The first log line: "... listening on 127.0.0.1:PORT, data in ...".
        const std::string marker = "listening on ";
        if (!process_.err().waitFor(", data in ", seconds(5))) return;
        const std::string log = process_.err().text();
        const size_t at = log.find(marker);
        const size_t end = log.find(',', at);
        if (at != std::string::npos && end != std::string::npos) {
            address_ = log.substr(at + marker.size(), end - at - marker.size());
        }
    }

    // "127.0.0.1:PORT", or empty when the server did not start.
    const std::string& address() const { return address_; }
    ChildProcess& process() { return process_; }
    const CapturedOutput& console() const { return process_.out(); }
    const CapturedOutput& log() const { return process_.err(); }

    // An operator command; the answer is waited for on console().
    void command(const std::string& line) { process_.write(line + "\n"); }

    // Stops the server from its console and gives its exit status.
    std::optional<int> stop() {
        command("/stop");
        return process_.wait(seconds(5));
    }

private:
    static std::vector<std::string> arguments(const fs::path& dataDir, const std::vector<std::string>& extra) {
        std::vector<std::string> args{"-listen", "127.0.0.1:0", "-data", dataDir.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    ChildProcess process_;
    std::string address_;
};

// A pellar-client in a working folder of its own (its downloads/ lands there).
class ClientProcess {
public:
    ClientProcess(const std::string& server, const std::string& name, const fs::path& workDir)
        : server_(server),
          name_(name),
          workDir_(workDir),
          process_(CLIENT_PROGRAM, arguments(server, name, workDir), workDir.string()) {}

    // The connection is secured and the server took the name.
    ::testing::AssertionResult connected(bool nameTaken = true, Duration timeout = seconds(5)) const {
        const std::string line = "Successfully connected to " + server_ + " as '" + name_ + "'.\n";
        if (!out().waitFor("🔒 Secure connection established\n" + line, timeout)) {
            return ::testing::AssertionFailure() << name_ << " did not connect; it printed:\n" << out().text();
        }
        if (nameTaken && !out().waitFor("\r[server] you are now " + name_ + "\n> ", timeout)) {
            return ::testing::AssertionFailure() << name_ << " was not named; it printed:\n" << out().text();
        }
        return ::testing::AssertionSuccess();
    }

    void send(const std::string& line) { process_.write(line + "\n"); }

    // Sends a line and waits until `needle` shows once more than before.
    bool sendAndWait(const std::string& line, const std::string& needle, Duration timeout = seconds(3)) {
        const size_t before = out().count(needle);
        send(line);
        return out().waitFor(needle, timeout, before + 1);
    }

    // Sends a line and gives the text reply it printed ("\r<reply>\n> "), without the
    // frame; nothing when no reply came within the time.
    std::optional<std::string> reply(const std::string& line, Duration timeout = seconds(3)) {
        const size_t start = out().text().size();
        const size_t prompts = out().count("\n> ");
        send(line);
        if (!out().waitFor("\n> ", timeout, prompts + 1)) return std::nullopt;
        // A prompt the client prints after a chat line may come before the reply.
        const std::string shown = out().text().substr(start);
        const size_t end = shown.find("\n> ");
        const size_t begin = shown.rfind('\r', end);
        return begin == std::string::npos ? shown.substr(0, end) : shown.substr(begin + 1, end - begin - 1);
    }

    // Ends the session with /quit and gives the exit status.
    std::optional<int> quit() {
        send("/quit");
        return process_.wait(seconds(5));
    }

    const CapturedOutput& out() const { return process_.out(); }
    ChildProcess& process() { return process_; }
    const fs::path& workDir() const { return workDir_; }
    const std::string& name() const { return name_; }

private:
    static std::vector<std::string> arguments(const std::string& server, const std::string& name,
                                              const fs::path& workDir) {
        fs::create_directories(workDir);
        return {"-server", server, "-username", name};
    }

    std::string server_;
    std::string name_;
    fs::path workDir_;
    ChildProcess process_;
};

}  // namespace pellar::e2e
