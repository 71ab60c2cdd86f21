// Reading a credentials folder's .env text.

#include "fuzz/fuzz_support.hpp"
#include "veltrane/env_file.hpp"
#include "veltrane/utf8.hpp"

#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = veltrane::fuzzing::text_of(data, size);
    try {
        for (const auto& [key, value] : veltrane::parse_env_text(text)) {
            // Keys and values are stripped single lines of valid text.
            if (key.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) std::abort();
            if (key.find('=') != std::string::npos) std::abort();
        }
    } catch (const std::runtime_error&) {
        if (veltrane::utf8::first_invalid(text) == std::string::npos) std::abort();
    }
    return 0;
}
