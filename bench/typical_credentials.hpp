#pragma once
// A typical credentials set, as onboarding leaves it: the four-line .env and a P-256 key pair in
// PEM. What the vault packs and opens in the benchmarks.

#include "tests/support/credential_files.hpp"

#include <string>

namespace veltrane::bench {

// The cell's host identifier, as its .env names it.
inline constexpr const char* typical_host = "3f6c1a2b9d8e4f70a1b2c3d4e5f60718";

inline const testing::CredentialFiles& typical_credentials() {
    static const testing::CredentialFiles files{
        {".env",
         "HOST=" + std::string(typical_host) + "\n" +
         "MNEMONIC=\"legal winner thank year wave sausage worth useful legal winner thank yellow\"\n"
         "TYPE=community\nOPERATOR=community\n"},
        {"private_key.pem",
         "-----BEGIN PRIVATE KEY-----\n"
         "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgevZzL1gdAFr88hb2\n"
         "OF/2NxApJCzGCEDdfSp6VQO30hyhRANCAAQRWz+jn65BtOMvdyHKcvjBeBSDZH2r\n"
         "1RTwjmYSi9R/zpBnuQ4EiMnCqfMPWiZqB4QdbAd0E7oH50VpuZ1P087G\n"
         "-----END PRIVATE KEY-----\n"},
        {"public_key.pem",
         "-----BEGIN PUBLIC KEY-----\n"
         "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEEVs/o5+uQbTjL3chynL4wXgUg2R9\n"
         "q9UU8I5mEovUf86QZ7kOBIjJwqnzD1ommgeEHWwHdBO6B+dFabmdT9POxg==\n"
         "-----END PUBLIC KEY-----\n"},
    };
    return files;
}

}  // namespace veltrane::bench
