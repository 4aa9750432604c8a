#pragma once
// Work handed to one thread: the publisher's. Other threads (the network
// loop, the site's event delivery, the line threads with write results)
// only post; a closed queue drops what is posted.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

class TaskQueue {
public:
    // False when the queue is closed.
    bool post(std::function<void()> task);
    enum class Taken { task, idle, closed };
    // Waits at most `idle` for the next task; `closed` once closed and empty.
    Taken take(std::function<void()>& task, std::chrono::milliseconds idle);
    void close();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool closed_ = false;
};
