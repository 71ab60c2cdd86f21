#include "veltrane/crypto/openssl_handles.hpp"

#include <openssl/err.h>

namespace veltrane {

std::string openssl_error_text() {
    std::string text;
    unsigned long code = 0;
    // The queue holds the innermost failure first; the last entry is the most specific.
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text = buf;
    }
    return text;
}

}  // namespace veltrane
