#pragma once
// The display's real pointer, moved and pressed through the X server's test extension: the
// events reach whatever window lies under it, as a user's would. The X headers stay in the
// .cpp, so that their macros reach no test.

#include <memory>

namespace brisklore::testing {

class XPointer {
public:
    XPointer();  // on $DISPLAY; throws when it cannot be opened or has no test extension
    ~XPointer();
    XPointer(const XPointer&) = delete;
    XPointer& operator=(const XPointer&) = delete;

    void move_to(int x, int y);  // in the screen's pixels
    void click();                // the first button, pressed and released where the pointer is

private:
    struct Display;
    std::unique_ptr<Display> _display;
};

}  // namespace brisklore::testing
