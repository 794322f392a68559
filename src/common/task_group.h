// Owns the threads of an object's tasks: every task started here is joined when the
// group is joined or destroyed. Finished tasks are reaped as new ones start.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace pellar {

class TaskGroup {
public:
    TaskGroup() = default;
    ~TaskGroup() { joinAll(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void start(std::function<void()> task);

    // Joins every task, including those that start while it waits.
    void joinAll();

    size_t running() const;

private:
    struct Task {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    mutable std::mutex mutex_;
    std::list<std::unique_ptr<Task>> tasks_;
};

}  // namespace pellar
