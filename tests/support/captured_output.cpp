/*
 * Backs each CapturedOutput with a close-on-exec pipe whose read end a background thread drains
 * into a mutex-guarded string. The thread wakes all waiters after each chunk and once more at end
 * of file. Waiting methods block on one condition variable until their predicate holds on the text
 * gathered so far, or until the deadline passes. InputPipe runs the other way: the test writes
 * into a pipe that another process reads.
 */
#include "support/captured_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace pellar::testing {
namespace {

// Any pipe failure aborts the test process. O_CLOEXEC keeps both ends out of spawned programs
// unless they are duplicated onto the program's own descriptors.
void makePipe(int& readFd, int& writeFd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    readFd = fds[0];
    writeFd = fds[1];
}

size_t occurrences(const std::string& text, std::string_view needle) {
    size_t n = 0;
    // Counts matches that do not overlap, because each search resumes after the previous match:
    // "aa" occurs once in "aaa".
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
    return n;
}

}  // namespace

CapturedOutput::CapturedOutput() {
    makePipe(readFd_, writeFd_);
    reader_ = std::thread([this] {
        char buffer[65536];
        while (true) {
            ssize_t n = ::read(readFd_, buffer, sizeof buffer);
            // A read interrupted by a signal is retried, not taken as the end of the stream.
            if (n < 0 && errno == EINTR) continue;
            // Zero means every write end is closed. An error is handled the same way, so
            // waitClosed waiters still wake up.
            if (n <= 0) {
                std::lock_guard lock(mutex_);
                closed_ = true;
                changed_.notify_all();
                return;
            }
            std::lock_guard lock(mutex_);
            text_.append(buffer, static_cast<size_t>(n));
            changed_.notify_all();
        }
    });
}

// The reader thread returns only at end of file. This end must therefore close before the join,
// and the join still waits for any other holder, such as a child, to close its copy.
CapturedOutput::~CapturedOutput() {
    releaseWriteEnd();
    reader_.join();
    ::close(readFd_);
}

void CapturedOutput::releaseWriteEnd() {
    if (writeFd_ >= 0) ::close(writeFd_);
    writeFd_ = -1;
}

bool CapturedOutput::waitClosed(Duration timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

std::string CapturedOutput::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

// The predicate rescans the whole text on every wakeup. It returns false when the count is still
// below times at the timeout.
bool CapturedOutput::waitFor(std::string_view needle, Duration timeout, size_t times) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return occurrences(text_, needle) >= times; });
}

size_t CapturedOutput::count(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    return occurrences(text_, needle);
}

InputPipe::InputPipe() { makePipe(readFd_, writeFd_); }

InputPipe::~InputPipe() {
    close();
    ::close(readFd_);
}

// Retries partial writes until all the text is sent. An error other than EINTR drops whatever text
// is left.
void InputPipe::write(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(writeFd_, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

void InputPipe::close() {
    if (writeFd_ >= 0) ::close(writeFd_);
    writeFd_ = -1;
}

}  // namespace pellar::testing
