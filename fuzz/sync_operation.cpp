// One message pushed over the sync connection, opened as the live listener receives it.

#include "fuzz/fuzz_support.hpp"
#include "veltrane/errors.hpp"
#include "veltrane/cell/sync_operation.hpp"

#include <stdexcept>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    veltrane::fuzzing::quiet_logs();
    veltrane::fuzzing::cell_crypto();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltrane;
    try {
        if (const auto operation = open_sync_operation(&fuzzing::cell_crypto(), fuzzing::text_of(data, size))) {
            if (!operation->is_object() || operation->at("data").contains("encrypted")) std::abort();
        }
    } catch (const JsonInputError&) {
    } catch (const DecodeError&) {
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
