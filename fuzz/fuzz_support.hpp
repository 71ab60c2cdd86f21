#pragma once
// What every fuzz target shares: the library's log turned off (each input would print), and
// a fixed cell key for the targets that open envelopes.

#include "veltrane/crypto/crypto_manager.hpp"
#include "veltrane/crypto/openssl_handles.hpp"
#include "veltrane/logging.hpp"

#include <openssl/pem.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace veltrane::fuzzing {

inline void quiet_logs() { log().set_level(spdlog::level::off); }

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A key made for fuzzing only: the seed envelopes of the corpus are sealed for it.
inline constexpr const char* cell_private_pem = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgZC5pI7jADNiYffnx
/YEkH6MzXFFfI/47aGW/g+GX0qmhRANCAAS8GXnMUdDX+aulAFLm8/qlR67uoHvV
reZf5PyZZ8GvE8vOwcrBjr7dzRIgId6lUufk0nDnXJ/VRTCBWFQUoFFr
-----END PRIVATE KEY-----
)";

inline const CryptoManager& cell_crypto() {
    static const CryptoManager manager = [] {
        BIO* bio = BIO_new_mem_buf(cell_private_pem, -1);
        PKey key = adopt_pkey(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
        return CryptoManager(std::move(key));
    }();
    return manager;
}

}  // namespace veltrane::fuzzing
