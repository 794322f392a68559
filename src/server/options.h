// Command-line options of pellar-server. An option takes one or two dashes and its
// value after '=' or as the next argument: -listen=127.0.0.1:9000, --data dir.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pellar::server {

struct ServerOptions {
    std::string listen = "127.0.0.1:8080";
    std::string data = "pellar-data";
    uint64_t maxSessions = 64;
    uint64_t maxUploadBytes = 64ull << 20;
    uint64_t maxTransfers = 16;
};

struct ParsedOptions {
    enum class Outcome { Run, Help, Invalid };
    Outcome outcome = Outcome::Run;
    ServerOptions options;
    std::string error;  // for Invalid
};

ParsedOptions parseOptions(const std::vector<std::string>& args);

// The list of options with their defaults.
std::string usage(const std::string& program);

}  // namespace pellar::server
