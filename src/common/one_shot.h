// A signal that is raised at most once and stays raised.
#pragma once

#include <condition_variable>
#include <mutex>

#include "common/time.h"

namespace pellar {

class OneShot {
public:
    // Tests and raises in one step; true only for the call that raised it.
    bool raise() {
        std::lock_guard lock(mutex_);
        if (raised_) return false;
        raised_ = true;
        cv_.notify_all();
        return true;
    }

    bool isRaised() const {
        std::lock_guard lock(mutex_);
        return raised_;
    }

    void wait() const {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return raised_; });
    }

    // True when raised before the deadline.
    bool waitUntil(TimePoint deadline) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_until(lock, deadline, [&] { return raised_; });
    }

    bool waitFor(Duration timeout) const { return waitUntil(Clock::now() + timeout); }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool raised_ = false;
};

}  // namespace pellar
