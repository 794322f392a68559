/*
 * Parses command-line arguments into ServerOptions in one pass, stopping at the first error or at
 * -h/-help. Each argument must be an option, with its value after '=' or taken from the next
 * argument; numeric options go through parseNumber and a range check in setNumber. usage renders
 * the option list with defaults read from a default ServerOptions.
 */
#include "server/options.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace pellar::server {
namespace {

struct Limit {
    uint64_t min;
    uint64_t max;
};

// Bounds are inclusive; UPLOAD_BYTES tops out at 4 << 30 = 4294967296 bytes.
constexpr Limit SESSIONS{1, 10000};
constexpr Limit UPLOAD_BYTES{1, 4ull << 30};
constexpr Limit TRANSFERS{1, 1024};

// A whole number, with an optional K, M or G (powers of 1024) when `sizes` is set.
std::optional<uint64_t> parseNumber(std::string_view text, bool sizes) {
    uint64_t scale = 1;
    if (sizes && !text.empty()) {
        switch (text.back()) {
            case 'k': case 'K': scale = 1ull << 10; break;
            case 'm': case 'M': scale = 1ull << 20; break;
            case 'g': case 'G': scale = 1ull << 30; break;
            default: break;
        }
        // Only a recognised suffix is removed, so "12x" keeps its 'x' and fails the whole-string
        // check below, and a bare "K" leaves nothing and is refused.
        if (scale != 1) text.remove_suffix(1);
    }
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // For an unsigned target from_chars takes no sign and no spaces and must consume the whole
    // text, so "-5" and "5 " are refused; a value too big for uint64_t sets ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Guards the multiplication: "3G" is 3 × 1073741824 = 3221225472, and any product that would
    // wrap is refused rather than truncated.
    if (value > UINT64_MAX / scale) return std::nullopt;
    return value * scale;
}

std::string setNumber(uint64_t& target, const std::string& name, const std::string& value, Limit limit,
                      bool sizes) {
    auto n = parseNumber(value, sizes);
    // An unparsable value and an out-of-range one get the same message, which names the allowed
    // range.
    if (!n || *n < limit.min || *n > limit.max) {
        return "invalid value \"" + value + "\" for -" + name + ": want a number from " + std::to_string(limit.min) +
               " to " + std::to_string(limit.max);
    }
    target = *n;
    // An empty string means the value was set.
    return {};
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
    ParsedOptions out;
    // fail marks out as Invalid and returns a copy of it, so each caller can return the result
    // directly.
    auto fail = [&](std::string message) {
        out.outcome = ParsedOptions::Outcome::Invalid;
        out.error = std::move(message);
        return out;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" or a bare word is an error; there are no positional arguments.
        if (arg.size() < 2 || arg[0] != '-') return fail("unexpected argument \"" + arg + "\"");
        std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
        // Refuses "--" on its own, "---x" and "-=v".
        if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad option syntax: " + arg);
        std::string name = body;
        std::optional<std::string> value;
        if (size_t eq = body.find('='); eq != std::string::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
        }
        if (name == "h" || name == "help") {
            // Help returns at once, so options after it are never checked; errors before it have
            // already returned.
            if (value) return fail("-" + name + " takes no value");
            out.outcome = ParsedOptions::Outcome::Help;
            return out;
        }
        bool known = name == "listen" || name == "data" || name == "max-sessions" || name == "max-upload-bytes" ||
                     name == "max-transfers";
        if (!known) return fail("flag provided but not defined: -" + name);
        if (!value) {
            if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
            // The next argument is taken even when it starts with '-': "-data -x" sets the folder
            // to "-x".
            value = args[++i];
        }
        std::string error;
        if (name == "listen") {
            if (value->empty()) return fail("-listen needs an address, like 127.0.0.1:8080");
            out.options.listen = *value;
        } else if (name == "data") {
            if (value->empty()) return fail("-data needs a folder");
            out.options.data = *value;
        } else if (name == "max-sessions") {
            error = setNumber(out.options.maxSessions, name, *value, SESSIONS, false);
        } else if (name == "max-upload-bytes") {
            error = setNumber(out.options.maxUploadBytes, name, *value, UPLOAD_BYTES, true);
        } else {
            error = setNumber(out.options.maxTransfers, name, *value, TRANSFERS, false);
        }
        if (!error.empty()) return fail(error);
    }
    return out;
}

std::string usage(const std::string& program) {
    ServerOptions d;
    return "Usage of " + program +
           ":\n"
           "  -listen string\n"
           "        address to listen on (default \"" + d.listen + "\")\n"
           "  -data string\n"
           "        folder for stored files and the key-value store (default \"" + d.data + "\")\n"
           "  -max-sessions int\n"
           "        most sessions at once (default " + std::to_string(d.maxSessions) + ")\n"
           "  -max-upload-bytes size\n"
           "        largest file accepted, in bytes; K, M and G suffixes allowed (default " +
           std::to_string(d.maxUploadBytes) + ")\n"
           "  -max-transfers int\n"
           "        uploads and downloads running at once (default " + std::to_string(d.maxTransfers) + ")\n"
           "  -h, -help\n"
           "        show this list\n";
}

}  // namespace pellar::server
