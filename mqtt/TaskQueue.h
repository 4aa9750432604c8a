#pragma once
// Work handed to one thread: the publisher's. Other threads (the network
// loop, the site's event delivery, the line threads with write results)
// only post; a closed queue drops what is posted.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

class TaskQueue {
public:
    // False when the queue is closed.
    bool post(std::function<void()> task);
    // Waits for the next task; false once closed and empty.
    bool take(std::function<void()>& task);
    void close();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool closed_ = false;
};
