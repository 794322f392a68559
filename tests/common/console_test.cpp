#include "common/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pellar {
namespace {

using namespace std::string_literals;

TEST(EscapeControls, ControlsAreEscapedAndTextIsKept) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"\x1b[2J", "\\x1b[2J"},
        {"a\rb", "a\\x0db"},
        {"ring\a", "ring\\x07"},
        {"nul\0here"s, "nul\\x00here"},
        {"\x08\x0b\x0c\x1f", "\\x08\\x0b\\x0c\\x1f"},
        {"tab\tand\nline", "tab\tand\nline"},
        // C1 controls written as UTF-8 characters U+0080..U+009F.
        {"\xC2\x9B" "31m", "\\xc2\\x9b31m"},
        {"\xC2\x80\xC2\x9F", "\\xc2\\x80\\xc2\\x9f"},
        // The same controls as lone 8-bit bytes.
        {"\x9B" "31m", "\\x9b31m"},
        {"x\x80y", "x\\x80y"},
        // A cut-short character whose next byte lies in the C1 range.
        {"\xE2\x82", "\xE2\\x82"},
        // Valid characters, some with continuation bytes in 0x80..0x9F.
        {"\xC2\xA0", "\xC2\xA0"},
        {"\xE3\x80\x80", "\xE3\x80\x80"},
        {"\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},
        {"\xE2\x80\x9C" "q\xE2\x80\x9D", "\xE2\x80\x9C" "q\xE2\x80\x9D"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        // Invalid bytes outside the C1 range pass through.
        {"\xA0\xFF", "\xA0\xFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeControls(c.in), c.out) << "for " << ::testing::PrintToString(c.in);
    }
}

TEST(Console, ShownEscapesOnlyWhenAskedTo) {
    const std::string text = "\x1b[31mred\xC2\x9B";
    EXPECT_EQ(Console(-1, true).shown(text), "\\x1b[31mred\\xc2\\x9b");
    EXPECT_EQ(Console(-1, false).shown(text), text);
}

// Reads everything from `fd` until end of input.
std::string drain(int fd) {
    std::string out;
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buffer, static_cast<size_t>(n));
    }
}

TEST(Console, MessagesFromManyThreadsArriveWhole) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A small pipe makes every large write a partial one, which is where messages
    // from different writers would interleave.
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);

    constexpr int THREADS = 4;
    constexpr int MESSAGES = 20;
    constexpr size_t MESSAGE_SIZE = 20000;
    std::string received;
    std::thread reader([&] { received = drain(fds[0]); });
    {
        Console console(fds[1], false);
        std::vector<std::thread> writers;
        for (int t = 0; t < THREADS; ++t) {
            writers.emplace_back([&console, t] {
                const std::string message(MESSAGE_SIZE, static_cast<char>('a' + t));
                for (int i = 0; i < MESSAGES; ++i) console.write(message);
            });
        }
        for (auto& w : writers) w.join();
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    ASSERT_EQ(received.size(), THREADS * MESSAGES * MESSAGE_SIZE);
    int perWriter[THREADS] = {};
    for (size_t start = 0; start < received.size(); start += MESSAGE_SIZE) {
        const char c = received[start];
        ASSERT_GE(c, 'a');
        ASSERT_LT(c, 'a' + THREADS);
        EXPECT_EQ(std::string_view(received).substr(start, MESSAGE_SIZE).find_first_not_of(c),
                  std::string_view::npos)
            << "message at offset " << start << " was interleaved with another";
        ++perWriter[c - 'a'];
    }
    for (int count : perWriter) EXPECT_EQ(count, MESSAGES);
}

TEST(Console, PromptWithoutLineEndIsWrittenAtOnce) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Console console(fds[1], false);
    console.write("> ");
    // Nothing is held back: the prompt is readable before any further output.
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    char buffer[8];
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "> ");
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace pellar
