#pragma once
// The clipboard as another program on the display reads it (xclip).

#include <cstdio>
#include <string>

namespace brisklore::testing {

// What the clipboard holds now; "" when nothing owns it, "<no xclip>" without xclip.
inline std::string clipboard_contents() {
    FILE* pipe = ::popen("xclip -selection clipboard -o 2>/dev/null", "r");
    if (pipe == nullptr) return "<no xclip>";
    std::string text;
    char buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    ::pclose(pipe);
    return text;
}

}  // namespace brisklore::testing
