#pragma once
// The window on GTK 3 and WebKitGTK. Create it on the main thread, which then runs it.

#include "app/webview/window.hpp"

#include <memory>

namespace brisklore {

// Throws std::runtime_error when there is no display to open the window on.
std::unique_ptr<Window> make_webview_window(WindowOptions options);

}  // namespace brisklore
