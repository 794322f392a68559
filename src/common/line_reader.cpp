/*
 * Returns one line per call from bytes buffered in pending_, and reads more only when no full line
 * is buffered. Each wait polls the input and the stop descriptor together.
 */
#include "common/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace pellar {

LineReader::Outcome LineReader::readLine(std::string& line) {
    while (true) {
        if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
            line.assign(pending_, 0, nl);
            pending_.erase(0, nl + 1);
            return Outcome::Line;
        }
        // Once input ends, leftover text without a line feed comes back as a last line, and every
        // later call gives End.
        if (ended_) {
            if (pending_.empty()) return Outcome::End;
            line = std::move(pending_);
            pending_.clear();
            return Outcome::Line;
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            ended_ = true;
            continue;
        }
        // Stop is checked first, so it wins even when input is ready too.
        if (fds[1].revents != 0) return Outcome::Stopped;
        if (fds[0].revents == 0) continue;
        char buffer[BUFFER_SIZE];
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            ended_ = true;  // end of input, or a read error: both end the input
            continue;
        }
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace pellar
