// Opening a sealed envelope that arrived as JSON text, as every reply and operation does.

#include "fuzz/fuzz_support.hpp"
#include "veltrane/crypto/envelope.hpp"
#include "veltrane/errors.hpp"

#include <stdexcept>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    veltrane::fuzzing::quiet_logs();
    veltrane::fuzzing::cell_crypto();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltrane;
    try {
        const Json envelope = parse_json(fuzzing::text_of(data, size));
        const Json opened = open_envelope(fuzzing::cell_crypto(), envelope);
        (void)to_json_text(opened);
    } catch (const JsonInputError&) {
    } catch (const EncryptionError&) {
    } catch (const DecodeError&) {
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
