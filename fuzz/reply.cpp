// A reply of the network as the directory, onboarding and administration calls read it: the
// body parsed under the nesting limit, then the members they test.

#include "fuzz/fuzz_support.hpp"
#include "veltrane/cell/api_call.hpp"
#include "veltrane/json_text.hpp"

#include <stdexcept>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    veltrane::fuzzing::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltrane;
    Json reply;
    try {
        reply = parse_json(fuzzing::text_of(data, size));
    } catch (const JsonInputError&) {
        return 0;
    }
    (void)counts_as_empty(reply);
    try {
        (void)to_json_text(reply);
        (void)to_json_text(reply, 4);
    } catch (const std::invalid_argument&) {
        // Text members that are not valid UTF-8 cannot be written back.
    }
    try {
        for (const char* name : {"host", "status", "response", "mnemonic", "Cells", "Agents", "Tools", "success"}) {
            const Json member = reply_member(reply, name);
            (void)counts_as_empty(member);
            (void)equals_true_text(member);
        }
    } catch (const std::runtime_error&) {
        // A reply that is not an object.
    }
    return 0;
}
