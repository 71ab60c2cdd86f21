// Our wire formats against an independent peer written with python3-cryptography.

#include "tests/support/credential_files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/python_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "veltrane/base64.hpp"
#include "veltrane/cell/cell.hpp"
#include "veltrane/crypto/bip39.hpp"
#include "veltrane/errors.hpp"

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using testing::run_python_peer;

// A fixed phrase, so every test below that uses it derives the same key pair on each run. Only the
// first test draws fresh phrases.
constexpr const char* mnemonic = "letter advice cage absurd amount doctor acoustic avoid letter advice cage above";

// Decodes the envelope's three base64 fields and passes them to decrypt_with_ecdh_aesgcm in the
// order ephemeral public key, nonce, ciphertext. Each field must hold a string for
// get<std::string> to succeed.
Json open(const CryptoManager& m, const Json& envelope) {
    return m.decrypt_with_ecdh_aesgcm(CryptoManager::safe_b64decode(envelope["ephemeralPublicKey"].get<std::string>()),
                                      CryptoManager::safe_b64decode(envelope["nonce"].get<std::string>()),
                                      CryptoManager::safe_b64decode(envelope["ciphertext"].get<std::string>()));
}

TEST(InteropTest, KeysDerivedThereEqualOursPemForPem) {
    Json tasks = Json::array();
    std::vector<std::string> mnemonics;
    // Twelve freshly generated phrases, so derivation is compared over random entropy and not only
    // over the fixed phrase.
    for (int i = 0; i < 12; ++i) mnemonics.push_back(bip39::generate_mnemonic());
    for (const auto& m : mnemonics) tasks.push_back({{"op", "derive"}, {"mnemonic", m}});
    // The tests read the peer's results by position: results[i] answers tasks[i], which here was
    // built from mnemonics[i].
    const Json results = run_python_peer(tasks);
    for (std::size_t i = 0; i < mnemonics.size(); ++i) {
        const auto ours = BaseClient::derive_keys_from_mnemonic(mnemonics[i]);
        ASSERT_TRUE(ours);
        // The PEM texts must match byte for byte. The phrase is streamed with the failure so the
        // message names the input that differed.
        EXPECT_EQ(results[i]["private_pem"], ours->private_pem) << mnemonics[i];
        EXPECT_EQ(results[i]["public_pem"], ours->public_pem) << mnemonics[i];
    }
}

TEST(InteropTest, OurEnvelopesOpenThereWithTheWirePlaintext) {
    const auto keys = *BaseClient::derive_keys_from_mnemonic(mnemonic);
    // An empty object, and an object mixing a float, a mixed array with null, and a name holding
    // both a two-byte character and one above U+FFFF.
    const Json objects[] = {
        Json::object(),
        Json::parse(R"({"public_key": "PEM", "amount": 12.0, "items": [1, "two", null], "name": "Zo\u00eb \ud83d\ude00"})"),
    };
    Json tasks = Json::array();
    for (const auto& o : objects) {
        // Each envelope is sealed by a new CryptoManager to the public key only. The peer opens it
        // with the private PEM.
        tasks.push_back({{"op", "open"}, {"private_pem", keys.private_pem},
                         {"envelope", CryptoManager().encrypt_with_ecdh_aesgcm(keys.public_key, o)}});
    }
    const Json results = run_python_peer(tasks);
    EXPECT_EQ(results[0]["plaintext"], "{}");
    EXPECT_EQ(results[1]["plaintext"],
              R"({"public_key": "PEM", "amount": 12.0, "items": [1, "two", null], "name": "Zo\u00eb \ud83d\ude00"})");
    // After the peer parses the text, the name is back to raw UTF-8: é is C3 A9 and U+1F600 is F0
    // 9F 98 80.
    EXPECT_EQ(results[1]["value"]["name"], "Zo\xc3\xab \xf0\x9f\x98\x80");
}

TEST(InteropTest, TheirEnvelopesOpenHereAndNonJsonPlaintextFails) {
    const auto keys = *BaseClient::derive_keys_from_mnemonic(mnemonic);
    const std::string plaintexts[] = {R"({"b":1,"a":[true,{"x":"\u00e9"}]})", "{\"raw\": \"caf\xc3\xa9\"}", "not json"};
    Json tasks = Json::array();
    for (const auto& p : plaintexts) {
        // The plaintext travels base64-encoded, so arbitrary bytes cross the JSON task channel
        // unchanged.
        tasks.push_back({{"op", "seal"}, {"public_pem", keys.public_pem}, {"plaintext_b64", base64_encode(p)}});
    }
    const Json results = run_python_peer(tasks);
    const CryptoManager m(keys.private_key);
    const Json first = open(m, results[0]);
    // Re-serialising the first result shows the peer's compact text was read with member order
    // kept (b before a) and is written back with our separators and escapes.
    EXPECT_EQ(to_json_text(first), R"({"b": 1, "a": [true, {"x": "\u00e9"}]})");
    EXPECT_EQ(open(m, results[1])["raw"], "caf\xc3\xa9");
    // The decryption itself succeeds here. The failure comes from the plaintext not being JSON,
    // and it still surfaces as EncryptionError.
    EXPECT_THROW(open(m, results[2]), EncryptionError);
}

// What opened is a secret: neither the error nor the log may quote it, whatever fails to parse.
TEST(InteropTest, PlaintextThatIsNotAcceptableJsonFailsWithoutBeingQuoted) {
    const auto keys = *BaseClient::derive_keys_from_mnemonic(mnemonic);
    const std::string secret = "hunter2-secret-words";
    // Three ways to fail: an object cut off right after the secret, the secret as bare words, and
    // the secret buried inside 100000 nested arrays, which fails on depth rather than on syntax.
    const std::string plaintexts[] = {
        "{\"mnemonic\": " + secret,
        secret,
        std::string(100000, '[') + "\"" + secret + "\"" + std::string(100000, ']'),
    };
    Json tasks = Json::array();
    for (const auto& p : plaintexts) {
        tasks.push_back({{"op", "seal"}, {"public_pem", keys.public_pem}, {"plaintext_b64", base64_encode(p)}});
    }
    const Json results = run_python_peer(tasks);
    const CryptoManager m(keys.private_key);
    for (std::size_t i = 0; i < results.size(); ++i) {
        // A fresh capture for each case, so each log check sees only that case's records.
        testing::LogCapture log;
        try {
            open(m, results[i]);
            // Reached only if open returned instead of throwing.
            ADD_FAILURE() << "opened: " << i;
        } catch (const EncryptionError& e) {
            const std::string text = e.what();
            // The fixed prefix lets a caller recognise the failure, while the checks below require
            // that no part of the plaintext appears after it.
            EXPECT_TRUE(text.starts_with("Decryption failed: ")) << text;
            EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
        }
        // The failure must still be logged, only without the secret.
        EXPECT_NE(log.text().find("Decryption failed"), std::string::npos);
        EXPECT_EQ(log.text().find("hunter2"), std::string::npos) << log.text();
    }
}

TEST(InteropTest, OurSignaturesAndAuthRecordsVerifyThere) {
    const auto keys = *BaseClient::derive_keys_from_mnemonic(mnemonic);
    testing::TempDir dir;
    // Cell reads its host from .env and its key from private_key.pem under credentials_path, so
    // its signatures come from the fixed phrase's key.
    testing::write_credential_files(dir.path(), {{".env", "HOST=interop-cell\n"}, {"private_key.pem", keys.private_pem}});
    ClientConfig cfg;
    cfg.credentials_path = dir.path();
    Cell cell(cfg);

    Json tasks = Json::array();
    std::vector<AuthRecord> records;
    for (int i = 0; i < 4; ++i) {
        // to_dict is called four times and each record is checked, so the check covers every
        // record produced here, not just the first.
        records.push_back(cell.to_dict());
        tasks.push_back({{"op", "verify"}, {"public_pem", keys.public_pem}, {"message", records.back().message},
                         {"signature", records.back().signed_message}});
    }
    // A fifth task pairs the first record's signature with a different message, which the peer
    // must reject.
    tasks.push_back({{"op", "verify"}, {"public_pem", keys.public_pem}, {"message", "other"},
                     {"signature", records[0].signed_message}});
    const Json results = run_python_peer(tasks);
    // For verify tasks the peer answers with a bare boolean.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i], true) << records[i].message;
    EXPECT_EQ(results[4], false);
}

}  // namespace
}  // namespace veltrane
