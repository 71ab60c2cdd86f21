// A request body or first WebSocket message as the devnet reads it: any text gives an object
// or a named problem, never a throw or a crash.

#include "fuzz/fuzz_support.hpp"
#include "tools/devnet/request_body.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    veltrane::fuzzing::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltrane::devnet;
    const RequestObject read = read_request_object(veltrane::fuzzing::text_of(data, size));
    if ((read.problem == RequestProblem::none) != read.object.is_object()) __builtin_trap();
    if (read.problem == RequestProblem::none) {
        // What the routes look at first.
        (void)read.object.contains("cell");
        (void)read.object.contains("data");
        (void)read.object.value("host", veltrane::Json()).is_string();
    }
    return 0;
}
