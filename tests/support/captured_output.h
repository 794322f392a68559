// The write end of a pipe for a console, and everything written to it, as text the
// test can wait on.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/time.h"

namespace pellar::testing {

class CapturedOutput {
public:
    CapturedOutput();
    ~CapturedOutput();

    int fd() const { return writeFd_; }
    // Gives the write end up to whoever holds other copies of it (a child process):
    // the text is then complete once they close theirs.
    void releaseWriteEnd();
    // Waits until every writer has closed: nothing more can arrive.
    bool waitClosed(Duration timeout) const;
    std::string text() const;
    // Waits until the text holds `needle` at least `times` times.
    bool waitFor(std::string_view needle, Duration timeout = seconds(3), size_t times = 1) const;
    size_t count(std::string_view needle) const;

private:
    int readFd_ = -1;
    int writeFd_ = -1;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string text_;
    bool closed_ = false;
    std::thread reader_;
};

// A pipe whose read end is a client's standard input.
class InputPipe {
public:
    InputPipe();
    ~InputPipe();
    int fd() const { return readFd_; }
    void write(std::string_view text);
    void close();  // end of input

private:
    int readFd_ = -1;
    int writeFd_ = -1;
};

}  // namespace pellar::testing
