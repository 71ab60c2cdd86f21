/*
 * Each posted work becomes a heap Task run once by a GLib idle source. The queue keeps the ids of
 * sources not yet run, so close can remove them. GLib's destroy notify deletes each Task, whether
 * it ran or was removed.
 */
#include "app/webview/main_thread_queue.hpp"

#include "app/webview/window.hpp"

#include <glib.h>

#include <vector>

namespace brisklore {

struct MainThreadQueue::Task {
    MainThreadQueue* queue;
    std::function<void()> work;
    guint source = 0;
};

MainThreadQueue::~MainThreadQueue() { close(); }

void MainThreadQueue::post(std::function<void()> work) {
    auto* task = new Task{this, std::move(work)};
    // Held across g_idle_add_full so that the task, if the loop picks it up at once, finds
    // its source id recorded.
    std::lock_guard lock(_mutex);
    if (_closed) {
        delete task;
        // No source owns the task yet, so it is deleted here before throwing.
        throw WindowClosed();
    }
    task->source =
        g_idle_add_full(G_PRIORITY_DEFAULT, &MainThreadQueue::_run_task, task, &MainThreadQueue::_destroy_task);
    _sources.insert(task->source);
}

void MainThreadQueue::close() {
    std::vector<guint> waiting;
    {
        std::lock_guard lock(_mutex);
        _closed = true;
        waiting.assign(_sources.begin(), _sources.end());
        _sources.clear();
    }
    // Each removal runs _destroy_task, which frees the work without running it. This happens after
    // the lock is released.
    for (const auto source : waiting) g_source_remove(source);
}

int MainThreadQueue::_run_task(void* data) {
    auto* task = static_cast<Task*>(data);
    {
        std::lock_guard lock(task->queue->_mutex);
        // Erased before the work runs, so a close during the work does not try to remove a source
        // that has already fired.
        task->queue->_sources.erase(task->source);
    }
    try {
        task->work();
    } catch (...) {
    }
    return G_SOURCE_REMOVE;
}

void MainThreadQueue::_destroy_task(void* data) { delete static_cast<Task*>(data); }

}  // namespace brisklore
