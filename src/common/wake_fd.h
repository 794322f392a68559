// A file descriptor that becomes readable once signalled, so that a task blocked in
// poll() on its own descriptor can be woken when the client shuts down.
#pragma once

namespace pellar {

class WakeFd {
public:
    WakeFd();
    ~WakeFd();
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;

    void signal();
    bool isSignalled() const;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace pellar
