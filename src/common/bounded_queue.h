// A queue of fixed capacity between tasks. Nothing here waits without a bound.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "common/time.h"

namespace pellar {

template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

    size_t capacity() const { return capacity_; }

    size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    // Puts the item in when there is room; never waits. A refused item is left as it
    // was, so the caller may still hand it elsewhere.
    bool tryPush(T&& item) {
        std::lock_guard lock(mutex_);
        if (items_.size() >= capacity_) return false;
        items_.push_back(std::move(item));
        notEmpty_.notify_one();
        return true;
    }
    bool tryPush(const T& item) {
        T copy = item;
        return tryPush(std::move(copy));
    }

    // Waits up to `timeout` for room; false (item left as it was) when none came.
    bool pushFor(T&& item, Duration timeout) {
        std::unique_lock lock(mutex_);
        if (!notFull_.wait_for(lock, timeout, [&] { return items_.size() < capacity_; })) return false;
        items_.push_back(std::move(item));
        notEmpty_.notify_one();
        return true;
    }

    std::optional<T> tryPop() {
        std::lock_guard lock(mutex_);
        return takeFront();
    }

    std::optional<T> popFor(Duration timeout) {
        return popUntil(Clock::now() + timeout, [] { return false; });
    }

    // Waits for an item until the deadline or until `stop()` holds. `stop` is tested
    // under the queue's lock, so whoever makes it true must then call wakeWaiters().
    template <typename Stop>
    std::optional<T> popUntil(TimePoint deadline, Stop stop) {
        std::unique_lock lock(mutex_);
        notEmpty_.wait_until(lock, deadline, [&] { return !items_.empty() || stop(); });
        if (stop()) return std::nullopt;
        return takeFront();
    }

    void wakeWaiters() {
        std::lock_guard lock(mutex_);
        notEmpty_.notify_all();
    }

    // Discards everything queued; gives how many items were dropped.
    size_t clear() {
        std::lock_guard lock(mutex_);
        size_t n = items_.size();
        items_.clear();
        notFull_.notify_all();
        return n;
    }

private:
    std::optional<T> takeFront() {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return item;
    }

    const size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::deque<T> items_;
};

}  // namespace pellar
