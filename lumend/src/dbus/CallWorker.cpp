#include "lumend/src/dbus/CallWorker.hpp"

namespace dbus {

CallWorker::CallWorker() : thread_([this] { run(); }) {}

CallWorker::~CallWorker()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void CallWorker::post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void CallWorker::run()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
            if (tasks_.empty())
                return;  // ending, and nothing left to answer
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (...) {
            // A task answers its own call; nothing may end the thread.
        }
    }
}

}  // namespace dbus
