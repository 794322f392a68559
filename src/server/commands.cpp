/*
 * Builds reply strings for chat commands that need only their own text, each wrapped by tagged,
 * serverReply or errorReply. Dice text goes through parseDice, which checks form first and ranges
 * second, before diceReply rolls it. Dice and the 8-ball draw from an mt19937_64 the caller owns,
 * so seeding and any sharing of that generator are the caller's concern.
 */
#include "server/commands.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include "common/unicode_text.h"
#include "server/reply.h"

namespace pellar::server {

std::string echoReply(std::string_view text) { return tagged("echo", text); }

std::string reverseText(std::string_view text) {
    std::vector<std::string_view> chars;
    chars.reserve(text.size());
    // Splits the text into views of whole characters, using the byte length decodeAt gives for
    // each, so a multi-byte character keeps its byte order when the list is reversed: "héllo"
    // becomes "olléh", not broken bytes.
    for (size_t pos = 0; pos < text.size();) {
        size_t len;
        decodeAt(text, pos, len);
        chars.push_back(text.substr(pos, len));
        pos += len;
    }
    std::string out;
    // The result has exactly the input's bytes in another order, so one reservation of the input
    // size suffices.
    out.reserve(text.size());
    for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
    return out;
}

std::string reverseReply(std::string_view text) { return tagged("reverse", reverseText(text)); }

std::string timeReply(std::chrono::system_clock::time_point now) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    // gmtime_r writes into the local utc rather than shared static storage; the text is
    // year-month-day hours:minutes:seconds followed by UTC.
    gmtime_r(&t, &utc);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return tagged("time", buffer);
}

std::string versionReply() { return serverReply(std::string(SERVER_VERSION)); }

std::string helpReply() {
    return tagged("help",
                  "commands:\n"
                  "  /help                 this list\n"
                  "  /ping                 check that the server answers\n"
                  "  /quit                 leave\n"
                  "  /version              server version\n"
                  "  /status               server status\n"
                  "  /time                 server time\n"
                  "  /username NAME        choose your name\n"
                  "  /users                who is online\n"
                  "  /echo TEXT            the server repeats TEXT\n"
                  "  /reverse TEXT         TEXT reversed\n"
                  "  /msg NAME TEXT        private message to NAME\n"
                  "  /roll [NdS[+K]]       roll dice, e.g. /roll 2d6\n"
                  "  /8ball QUESTION       ask the magic 8-ball\n"
                  "  /store KEY VALUE      keep VALUE under KEY\n"
                  "  /retrieve KEY         the value kept under KEY\n"
                  "  /list                 every stored key\n"
                  "  /send PATH            upload a file\n"
                  "  /get NAME             download a file\n"
                  "  /listfiles            files on the server\n"
                  "  /delete NAME          delete a file on the server\n"
                  "any other line goes to everyone online");
}

namespace {

// Reads a whole decimal number of 1 to 4 digits.
std::optional<int> smallNumber(std::string_view digits) {
    // At most four digits keeps the value below 10000, so the int cannot overflow and oversized
    // numbers fail here as a form error.
    if (digits.empty() || digits.size() > 4) return std::nullopt;
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first character it cannot use; requiring end to reach the last byte
    // rejects text like "6x" or " 6".
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

Result<Dice> parseDice(std::string_view text) {
    text = trimSpace(text);
    Dice dice;
    // Empty text returns the defaults of Dice: one six-sided die with no modifier.
    if (text.empty()) return dice;
    const Error form("dice are written NdS or NdS+K, like 2d6, d20 or 3d8+2");
    // Trace of "3d8+2": d is 1, countText "3", rest "8+2", sign 1, sidesText "8", modifier text
    // "2"; for "d20" countText is empty, so count is 1.
    size_t d = text.find_first_of("dD");
    if (d == std::string_view::npos) return form;
    std::string_view countText = text.substr(0, d);
    std::string_view rest = text.substr(d + 1);
    size_t sign = rest.find_first_of("+-");
    // With no sign, substr(0, npos) takes the whole of rest as the sides.
    std::string_view sidesText = rest.substr(0, sign);
    if (countText.empty()) {
        dice.count = 1;
    } else if (auto n = smallNumber(countText)) {
        dice.count = *n;
    } else {
        return form;
    }
    auto sides = smallNumber(sidesText);
    if (!sides) return form;
    dice.sides = *sides;
    if (sign != std::string_view::npos) {
        auto k = smallNumber(rest.substr(sign + 1));
        if (!k) return form;
        dice.modifier = rest[sign] == '-' ? -*k : *k;
    }
    // Ranges are checked only after the text parsed, so a well-formed roll such as 200d6 gets its
    // own message rather than the form message.
    if (dice.count < 1 || dice.count > MAX_DICE) {
        return Error("roll 1 to " + std::to_string(MAX_DICE) + " dice");
    }
    if (dice.sides < 2 || dice.sides > MAX_SIDES) {
        return Error("a die has 2 to " + std::to_string(MAX_SIDES) + " sides");
    }
    if (dice.modifier < -MAX_MODIFIER || dice.modifier > MAX_MODIFIER) {
        return Error("the modifier is at most " + std::to_string(MAX_MODIFIER));
    }
    return dice;
}

std::string diceReply(std::string_view text, std::mt19937_64& rng) {
    auto dice = parseDice(text);
    if (!dice.ok()) return errorReply(dice.error().message());
    const Dice& s = dice.value();
    // Both bounds are inclusive, so each die gives 1 to sides.
    std::uniform_int_distribution<int> die(1, s.sides);
    // Trace of "2d6-1" rolling 4 and 3: "2d6-1:", then " 4", " + 3", " - 1", and since there are
    // two dice " = 6", as total is -1 + 4 + 3.
    std::string out = std::to_string(s.count) + "d" + std::to_string(s.sides);
    if (s.modifier > 0) out += "+" + std::to_string(s.modifier);
    if (s.modifier < 0) out += std::to_string(s.modifier);
    out += ":";
    // Starting from the modifier folds it into the total; the largest magnitude, 100 * 1000 +
    // 1000, fits an int.
    int total = s.modifier;
    for (int i = 0; i < s.count; ++i) {
        int roll = die(rng);
        total += roll;
        out += (i == 0 ? " " : " + ") + std::to_string(roll);
    }
    if (s.modifier != 0) out += (s.modifier > 0 ? " + " : " - ") + std::to_string(std::abs(s.modifier));
    // A single die with no modifier shows only the roll, for example "1d20: 17", with no repeated
    // total.
    if (s.count > 1 || s.modifier != 0) out += " = " + std::to_string(total);
    return tagged("dice", out);
}

std::string eightBallReply(std::string_view question, std::mt19937_64& rng) {
    static constexpr std::array<std::string_view, 20> ANSWERS = {
        "It is certain.",       "It is decidedly so.",     "Without a doubt.",
        "Yes, definitely.",     "You may rely on it.",     "As I see it, yes.",
        "Most likely.",         "Outlook good.",           "Yes.",
        "Signs point to yes.",  "Reply hazy, try again.",  "Ask again later.",
        "Better not tell you now.", "Cannot predict now.", "Concentrate and ask again.",
        "Don't count on it.",   "My reply is no.",         "My sources say no.",
        "Outlook not so good.", "Very doubtful.",
    };
    // A blank question gets an error; otherwise the answer ignores the question and is drawn
    // uniformly from the twenty.
    if (trimSpace(question).empty()) return errorReply("ask the 8-ball a question: /8ball QUESTION");
    // The distribution's bounds are inclusive, hence size - 1 as the last index.
    std::uniform_int_distribution<size_t> pick(0, ANSWERS.size() - 1);
    return tagged("8ball", ANSWERS[pick(rng)]);
}

}  // namespace pellar::server
