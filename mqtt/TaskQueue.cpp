/*
 * A mutex-guarded deque with a condition variable. post and close wake waiting takers, and take
 * hands out tasks in posting order.
 */
#include "mqtt/TaskQueue.h"

bool TaskQueue::post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            return false;
        }
        tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
    return true;
}

TaskQueue::Taken TaskQueue::take(std::function<void()>& task, std::chrono::milliseconds idle)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_for(lock, idle, [this] { return closed_ || !tasks_.empty(); })) {
        return Taken::idle;
    }
    // Tasks posted before close are still handed out; closed comes only once the deque is empty.
    if (tasks_.empty()) {
        return Taken::closed;
    }
    task = std::move(tasks_.front());
    tasks_.pop_front();
    return Taken::task;
}

void TaskQueue::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}
