#pragma once
// The process-wide slots that the application's parts share: the shared cell, the main
// window and the live listener's flag. Every accessor is safe from any thread.

#include "app/webview/window.hpp"
#include "veltrane/cell/cell.hpp"

#include <memory>

namespace brisklore {

// The shared cell, or null. A cell read from here stays alive for as long as the caller
// holds it, even when another thread replaces the slot meanwhile.
std::shared_ptr<veltrane::Cell> shared_cell();
// Puts `cell` in the slot and returns what it held (the caller closes that on the loop).
std::shared_ptr<veltrane::Cell> replace_shared_cell(std::shared_ptr<veltrane::Cell> cell);
// The shared cell; builds a default cell from the home credentials folder when empty.
std::shared_ptr<veltrane::Cell> get_cell();

// The main window, or null until the window exists.
std::shared_ptr<Window> main_window();
void set_main_window(std::shared_ptr<Window> window);

bool sync_listener_running();
void set_sync_listener_running(bool running);

}  // namespace brisklore
