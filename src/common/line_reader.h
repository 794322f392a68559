// Reads console lines of any length from a file descriptor, and stops waiting as
// soon as a wake descriptor is signalled.
#pragma once

#include <string>

#include "common/wake_fd.h"

namespace pellar {

class LineReader {
public:
    enum class Outcome {
        Line,     // a line, without its line feed; the last one may have had none
        End,      // end of input
        Stopped,  // the wake descriptor was signalled
    };

    LineReader(int fd, const WakeFd& stop) : fd_(fd), stop_(stop) {}

    Outcome readLine(std::string& line);

private:
    static constexpr size_t BUFFER_SIZE = 4096;

    int fd_;
    const WakeFd& stop_;
    std::string pending_;
    bool ended_ = false;
};

}  // namespace pellar
