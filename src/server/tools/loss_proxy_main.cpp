// pellar-loss-proxy: relays UDP datagrams between clients and a server on this
// machine, losing, duplicating and reordering some of them.
//   pellar-loss-proxy -listen 127.0.0.1:9000 -upstream 127.0.0.1:8080 -drop 0.1
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "server/tools/loss_proxy.h"

namespace {

const char USAGE[] =
    "Usage: pellar-loss-proxy [options]\n"
    "  -listen ADDR      where clients send (default 127.0.0.1:9000)\n"
    "  -upstream ADDR    the server (default 127.0.0.1:8080)\n"
    "  -drop P           chance a datagram is lost, 0..1 (default 0)\n"
    "  -duplicate P      chance a datagram is sent twice (default 0)\n"
    "  -reorder P        chance a datagram is held back behind the next (default 0)\n"
    "  -seed N           random seed (default 1)\n"
    "  -seconds N        run this long, 1..3600 (default 600)\n";

// Accepts only a whole number text from 0 to 1. With "0.5x", strtod stops at the x, so *end is not
// the terminator and the value is refused.
bool parseRate(const std::string& text, double& out) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // The negated range test also refuses NaN, because both comparisons are false for it.
    if (text.empty() || *end != '\0' || !(v >= 0 && v <= 1)) return false;
    out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen = "127.0.0.1:9000";
    std::string upstream = "127.0.0.1:8080";
    pellar::server::LossSettings settings;
    long secondsToRun = 600;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "-h" || name == "-help" || name == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        // Every option except help takes the next argument as its value, so a value that starts
        // with a dash is still taken as a value.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "missing value for %s\n%s", name.c_str(), USAGE);
            return 2;
        }
        std::string value = argv[++i];
        bool ok = true;
        if (name == "-listen") {
            listen = value;
        } else if (name == "-upstream") {
            upstream = value;
        } else if (name == "-drop") {
            ok = parseRate(value, settings.drop);
        } else if (name == "-duplicate") {
            ok = parseRate(value, settings.duplicate);
        } else if (name == "-reorder") {
            ok = parseRate(value, settings.reorder);
        } else if (name == "-seed") {
            // The seed is read without a check; text with no digits gives 0.
            settings.seed = std::strtoull(value.c_str(), nullptr, 10);
        } else if (name == "-seconds") {
            // Text that is not a number reads as 0 and is then refused by the 1..3600 range.
            secondsToRun = std::strtol(value.c_str(), nullptr, 10);
            ok = secondsToRun >= 1 && secondsToRun <= 3600;
        } else {
            ok = false;
        }
        if (!ok) {
            // Unknown options and bad values exit with status 2, as a missing value does; a failed
            // start exits with 1.
            std::fprintf(stderr, "bad option %s %s\n%s", name.c_str(), value.c_str(), USAGE);
            return 2;
        }
    }
    // The run length from -seconds replaces the lifetime default in LossSettings.
    settings.lifetime = std::chrono::seconds(secondsToRun);
    auto proxy = pellar::server::LossProxy::start(listen, upstream, settings);
    if (!proxy.ok()) {
        std::fprintf(stderr, "%s\n", proxy.error().message().c_str());
        return 1;
    }
    std::fprintf(stderr, "relaying %s -> %s for %lds\n", proxy.value()->address().c_str(), upstream.c_str(),
                 secondsToRun);
    // The proxy stops forwarding at that same lifetime, so the counts read after this sleep cover
    // the whole run.
    std::this_thread::sleep_for(settings.lifetime);
    auto c = proxy.value()->counts();
    std::fprintf(stderr, "forwarded %llu, dropped %llu, duplicated %llu, reordered %llu\n",
                 static_cast<unsigned long long>(c.forwarded), static_cast<unsigned long long>(c.dropped),
                 static_cast<unsigned long long>(c.duplicated), static_cast<unsigned long long>(c.reordered));
    // Returning destroys the proxy, whose destructor stops and joins its threads.
    return 0;
}
