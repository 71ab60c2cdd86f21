/*
 * Keeps the process-wide cell, window and listener flag in one function-local static made at first
 * use. The cell and window are read and written under its mutex, while the flag is an atomic read
 * without the lock.
 */
#include "app/runtime/app_slots.hpp"

#include <atomic>
#include <mutex>

namespace brisklore {
namespace {

struct Slots {
    std::mutex mutex;
    std::shared_ptr<veltrane::Cell> cell;
    std::shared_ptr<Window> window;
    std::atomic<bool> listener_running{false};
};

Slots& slots() {
    static Slots s;
    return s;
}

}  // namespace

std::shared_ptr<veltrane::Cell> shared_cell() {
    std::lock_guard lock(slots().mutex);
    return slots().cell;
}

std::shared_ptr<veltrane::Cell> replace_shared_cell(std::shared_ptr<veltrane::Cell> cell) {
    std::lock_guard lock(slots().mutex);
    slots().cell.swap(cell);
    return cell;
}

std::shared_ptr<veltrane::Cell> get_cell() {
    std::lock_guard lock(slots().mutex);
    // Built under the lock, so callers racing on an empty slot share one default-constructed cell.
    if (!slots().cell) slots().cell = std::make_shared<veltrane::Cell>();
    return slots().cell;
}

std::shared_ptr<Window> main_window() {
    std::lock_guard lock(slots().mutex);
    return slots().window;
}

void set_main_window(std::shared_ptr<Window> window) {
    std::lock_guard lock(slots().mutex);
    slots().window = std::move(window);
}

bool sync_listener_running() {
    return slots().listener_running.load();
}

void set_sync_listener_running(bool running) {
    // A store with no lock, separate from the cell and window, so it is not ordered with a change
    // of cell.
    slots().listener_running.store(running);
}

}  // namespace brisklore
