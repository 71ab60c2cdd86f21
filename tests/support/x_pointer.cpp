#include "tests/support/x_pointer.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <stdexcept>

namespace brisklore::testing {

struct XPointer::Display {
    ::Display* x = nullptr;
};

XPointer::XPointer() : _display(std::make_unique<Display>()) {
    _display->x = XOpenDisplay(nullptr);
    if (_display->x == nullptr) throw std::runtime_error("cannot open the X display");
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(_display->x, &event_base, &error_base, &major, &minor)) {
        XCloseDisplay(_display->x);
        throw std::runtime_error("the X server has no test extension");
    }
}

XPointer::~XPointer() { XCloseDisplay(_display->x); }

void XPointer::move_to(int x, int y) {
    XTestFakeMotionEvent(_display->x, -1, x, y, CurrentTime);
    XSync(_display->x, False);
}

void XPointer::click() {
    XTestFakeButtonEvent(_display->x, 1, True, CurrentTime);
    XSync(_display->x, False);
    XTestFakeButtonEvent(_display->x, 1, False, CurrentTime);
    XSync(_display->x, False);
}

}  // namespace brisklore::testing
