// A queue of fixed capacity between tasks. Nothing here waits without a bound.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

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

    // Moves items in from the front of `items` while there is room; never waits.
    // Gives how many went in; the rest are left as they were.
    size_t tryPushSome(std::span<T> items) {
        std::lock_guard lock(mutex_);
        const size_t n = std::min(items.size(), capacity_ - items_.size());
        for (size_t i = 0; i < n; ++i) items_.push_back(std::move(items[i]));
        if (n > 0) notEmpty_.notify_one();
        return n;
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

    // Waits as popUntil does, then moves everything queued to the end of `out` at
    // once. Gives how many items were taken.
    template <typename Stop>
    size_t popAllUntil(std::vector<T>& out, TimePoint deadline, Stop stop) {
        std::unique_lock lock(mutex_);
        notEmpty_.wait_until(lock, deadline, [&] { return !items_.empty() || stop(); });
        if (stop()) return 0;
        const size_t n = items_.size();
        for (T& item : items_) out.push_back(std::move(item));
        items_.clear();
        if (n > 0) notFull_.notify_all();
        return n;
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
