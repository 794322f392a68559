/*
 * Each task runs on its own thread and sets its done flag when its body returns. start joins and
 * drops the flagged tasks, and joinAll joins the rest.
 */
#include "common/task_group.h"

namespace pellar {

void TaskGroup::start(std::function<void()> body) {
    std::lock_guard lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if ((*it)->done.load()) {
            (*it)->thread.join();
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
    auto task = std::make_unique<Task>();
    Task* raw = task.get();
    // The raw pointer stays valid because the list owns the Task and drops it only after joining
    // its thread.
    task->thread = std::thread([raw, body = std::move(body)] {
        body();
        raw->done.store(true);
    });
    tasks_.push_back(std::move(task));
}

void TaskGroup::joinAll() {
    while (true) {
        std::unique_ptr<Task> task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return;
            // Taken out under the lock but joined outside it, so tasks may call start while they
            // are waited on.
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        if (task->thread.joinable()) task->thread.join();
    }
}

size_t TaskGroup::running() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& t : tasks_) n += t->done.load() ? 0 : 1;
    return n;
}

}  // namespace pellar
