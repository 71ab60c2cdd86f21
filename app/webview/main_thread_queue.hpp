#pragma once
// Hands work from any thread to the GTK main loop, in order. Work is queued with an idle source
// rather than invoked, so that it never runs on the handing thread, even while the loop is not
// running yet.

#include <functional>
#include <mutex>
#include <set>

namespace brisklore {

class MainThreadQueue {
public:
    MainThreadQueue() = default;
    ~MainThreadQueue();
    MainThreadQueue(const MainThreadQueue&) = delete;
    MainThreadQueue& operator=(const MainThreadQueue&) = delete;

    // Queues the work; throws WindowClosed once the queue is closed. An exception that escapes
    // the work is dropped: the work reports its own outcome.
    void post(std::function<void()> work);

    // Main thread only. Refuses further work and destroys the work still waiting without
    // running it, so that whoever waits for its result is released.
    void close();

private:
    struct Task;
    static int _run_task(void* data);
    static void _destroy_task(void* data);

    std::mutex _mutex;
    bool _closed = false;
    std::set<unsigned> _sources;
};

}  // namespace brisklore
