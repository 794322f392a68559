// The server's log: one line per event, stamped with the UTC time. It names sessions,
// users and files, never key material nor what users wrote.
#pragma once

#include <string_view>

#include "common/console.h"

namespace pellar::server {

class EventLog {
public:
    explicit EventLog(int fd) : out_(fd, false) {}
    void write(std::string_view line);

private:
    Console out_;
};

}  // namespace pellar::server
