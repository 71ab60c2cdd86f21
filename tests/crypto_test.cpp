// Keys, signatures, the authentication record and the sealed envelope.

#include "veltrane/crypto/crypto_manager.hpp"

#include "tests/support/credential_files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "veltrane/base64.hpp"
#include "veltrane/cell/cell.hpp"
#include "veltrane/console_print.hpp"
#include "veltrane/crypto/signature.hpp"
#include "veltrane/errors.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <chrono>
#include <regex>

namespace veltrane {
namespace {

using testing::LogCapture;

constexpr const char* mnemonic_a = "legal winner thank year wave sausage worth useful legal winner thank yellow";
constexpr const char* mnemonic_b = "letter advice cage absurd amount doctor acoustic avoid letter advice cage above";

DerivedKeys derive(const char* mnemonic) {
    auto keys = BaseClient::derive_keys_from_mnemonic(mnemonic);
    if (!keys) throw std::runtime_error("derivation failed");
    return *keys;
}

// The error text of what `f` throws as E.
template <class E, class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

Json open(const CryptoManager& m, const Json& envelope) {
    return m.decrypt_with_ecdh_aesgcm(CryptoManager::safe_b64decode(envelope["ephemeralPublicKey"].get<std::string>()),
                                      CryptoManager::safe_b64decode(envelope["nonce"].get<std::string>()),
                                      CryptoManager::safe_b64decode(envelope["ciphertext"].get<std::string>()));
}

std::string openssl_private_pem(const PKey& key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return pem;
}

// A Cell on a temporary folder holding the given .env and key.
struct CellFolder {
    testing::TempDir dir;
    std::unique_ptr<Cell> cell;
    CellFolder(const std::string& env, const std::string& private_pem) {
        testing::CredentialFiles files{{".env", env}};
        if (!private_pem.empty()) files.emplace("private_key.pem", private_pem);
        testing::write_credential_files(dir.path(), files);
        ClientConfig cfg;
        cfg.credentials_path = dir.path();
        cell = std::make_unique<Cell>(cfg);
    }
};

TEST(KeysTest, DerivationIsDeterministicAndMatchesTheManagersExport) {
    const DerivedKeys a = derive(mnemonic_a);
    const DerivedKeys again = derive(mnemonic_a);
    EXPECT_EQ(a.private_pem, again.private_pem);
    EXPECT_EQ(a.public_pem, again.public_pem);
    EXPECT_NE(a.public_pem, derive(mnemonic_b).public_pem);
    EXPECT_EQ(CryptoManager(a.private_key).get_public_key_pem(), a.public_pem);
    EXPECT_EQ(openssl_private_pem(a.private_key), a.private_pem);  // byte for byte what OpenSSL writes
    EXPECT_EQ(EVP_PKEY_eq(a.public_key.get(), CryptoManager(a.private_key).public_key().get()), 1);

    // PKCS#8 and SubjectPublicKeyInfo armour with 64-character lines, each ended by a line feed.
    EXPECT_TRUE(a.private_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(a.private_pem.ends_with("-----END PRIVATE KEY-----\n"));
    EXPECT_TRUE(a.public_pem.starts_with("-----BEGIN PUBLIC KEY-----\n"));
    EXPECT_TRUE(std::regex_match(a.public_pem, std::regex("-----BEGIN PUBLIC KEY-----\n([A-Za-z0-9+/]{64}\n)*[A-Za-z0-9+/=]{1,64}\n-----END PUBLIC KEY-----\n")));
}

TEST(KeysTest, InvalidMnemonicsGiveNothing) {
    for (const char* bad : {"legal winner thank year wave sausage worth useful legal winner thank thank",
                            "legal winner thank year wave sausage worth useful legal winner thank yellox", "", "legal"}) {
        EXPECT_FALSE(BaseClient::derive_keys_from_mnemonic(bad)) << bad;
    }
}

TEST(KeysTest, ManagerWithoutKeyRefusesEveryKeyOperation) {
    const CryptoManager empty;
    LogCapture log;
    EXPECT_EQ(error_of<EncryptionError>([&] { empty.sign_message("x"); }), "Private key not available for signing");
    EXPECT_EQ(error_of<EncryptionError>([&] { empty.get_public_key_pem(); }), "Public key not available");
    EXPECT_EQ(error_of<EncryptionError>([&] { empty.decrypt_with_ecdh_aesgcm("", "", ""); }),
              "Private key not available for decryption");
    EXPECT_TRUE(log.records().empty());
}

TEST(KeysTest, PublicKeyPemRoundTripsAndGarbageFailsWithItsText) {
    const DerivedKeys a = derive(mnemonic_a);
    const PKey loaded = CryptoManager::load_public_key_from_pem(a.public_pem);
    EXPECT_EQ(EVP_PKEY_eq(loaded.get(), a.public_key.get()), 1);

    for (const char* bad : {"", "-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n"}) {
        LogCapture log;
        const std::string text = error_of<EncryptionError>([&] { CryptoManager::load_public_key_from_pem(bad); });
        EXPECT_TRUE(text.starts_with("Failed to load public key: ")) << text;
        EXPECT_GT(text.size(), std::string("Failed to load public key: ").size());
        EXPECT_TRUE(log.contains("ERROR - Failed to load public key from PEM"));
    }
}

TEST(SignatureTest, IsPaddedStandardBase64OfADerSequenceThatVerifies) {
    const DerivedKeys a = derive(mnemonic_a);
    const CryptoManager m(a.private_key);
    for (const std::string message : {"host=abc;timestamp=1734567890", "", "caf\xc3\xa9"}) {
        const std::string sig = m.sign_message(message);
        EXPECT_EQ(sig.size() % 4, 0u);
        EXPECT_TRUE(std::regex_match(sig, std::regex("[A-Za-z0-9+/]+={0,2}")));
        const std::string der = base64_decode(sig);
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(der.data()) + der.size());  // nothing trailing
        ECDSA_SIG_free(parsed);
        EXPECT_TRUE(ecdsa_verify_base64(a.public_key, message, sig));
        EXPECT_FALSE(ecdsa_verify_base64(a.public_key, message + "x", sig));
    }
}

TEST(SignatureTest, ConnectSignatureVerifiesAndFailureIsPrintedNotRaised) {
    const DerivedKeys a = derive(mnemonic_a);
    CellFolder folder("HOST=h\n", "");
    EXPECT_TRUE(ecdsa_verify_base64(a.public_key, "connect", folder.cell->sign_connect_message(a.private_key, "connect")));

    std::vector<std::string> printed;
    set_print_sink([&](std::string_view t) { printed.emplace_back(t); });
    EXPECT_EQ(folder.cell->sign_connect_message(nullptr, "connect"), "");
    set_print_sink({});
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_TRUE(printed[0].starts_with("❌ Error signing message: ")) << printed[0];
}

TEST(AuthRecordTest, SignsHostAndTimestampAfresh) {
    const DerivedKeys a = derive(mnemonic_a);
    CellFolder folder("HOST=cell-7\n", a.private_pem);
    // The record reads the precise real-time clock; std::time reads the coarse one, which may
    // still show the previous second for a few milliseconds after the precise one has moved on.
    const auto unix_seconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    const auto before = unix_seconds();
    const AuthRecord r1 = folder.cell->to_dict();
    const AuthRecord r2 = folder.cell->to_dict();
    const auto after = unix_seconds();

    std::smatch m;
    ASSERT_TRUE(std::regex_match(r1.message, m, std::regex("host=cell-7;timestamp=([1-9][0-9]*)")));
    const long stamp = std::stol(m[1]);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(r1.host, "cell-7");
    for (const AuthRecord& r : {r1, r2}) EXPECT_TRUE(ecdsa_verify_base64(a.public_key, r.message, r.signed_message));
    if (r1.message == r2.message) {
        EXPECT_NE(r1.signed_message, r2.signed_message);  // ECDSA draws a fresh k
    }
    EXPECT_EQ(to_json_text(r1.to_json()), "{\"host\": \"cell-7\", \"signed_message\": \"" + r1.signed_message +
                                              "\", \"message\": \"" + r1.message + "\"}");
}

TEST(AuthRecordTest, CellWithoutKeyOrHostStillGetsARecord) {
    CellFolder folder("TYPE=x\n", "");
    LogCapture log;
    const AuthRecord r = folder.cell->to_dict();
    EXPECT_TRUE(std::regex_match(r.message, std::regex("host=;timestamp=[0-9]+")));
    EXPECT_EQ(r.signed_message, "");
    EXPECT_EQ(log.records(), std::vector<std::string>{"ERROR - Failed to sign authentication message"});

    folder.cell->_crypto.reset();
    LogCapture log2;
    EXPECT_EQ(folder.cell->to_dict().signed_message, "");
    EXPECT_EQ(log2.records(), std::vector<std::string>{"WARNING - Crypto manager not initialized"});
}

TEST(EnvelopeTest, OpensToTheSameObjectWithMembersInOrder) {
    const DerivedKeys a = derive(mnemonic_a);
    const CryptoManager recipient(a.private_key);
    const Json object = Json::parse(R"({"z": 1, "a": {"n\u00e9": [1.5, null, true]}, "emoji": "\ud83d\ude00", "m": ""})");
    const Json envelope = CryptoManager().encrypt_with_ecdh_aesgcm(a.public_key, object);
    const Json opened = open(recipient, envelope);
    EXPECT_EQ(opened, object);
    EXPECT_EQ(to_json_text(opened), to_json_text(object));
    std::vector<std::string> keys;
    for (const auto& [k, v] : envelope.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ciphertext", "nonce", "ephemeralPublicKey"}));
}

TEST(EnvelopeTest, EmptyObjectHasTheExpectedMemberSizesAndAlphabet) {
    const DerivedKeys a = derive(mnemonic_a);
    const Json e1 = CryptoManager().encrypt_with_ecdh_aesgcm(a.public_key, Json::object());
    const Json e2 = CryptoManager().encrypt_with_ecdh_aesgcm(a.public_key, Json::object());
    EXPECT_EQ(e1["ciphertext"].get<std::string>().size(), 24u);
    EXPECT_EQ(e1["nonce"].get<std::string>().size(), 16u);
    EXPECT_EQ(e1["ephemeralPublicKey"].get<std::string>().size(), 87u);
    EXPECT_EQ(e1["ephemeralPublicKey"].get<std::string>()[0], 'B');
    for (const char* member : {"ciphertext", "nonce", "ephemeralPublicKey"}) {
        const std::string text = e1[member];
        EXPECT_EQ(text.find_first_of("=+/"), std::string::npos) << member;
        EXPECT_NE(e1[member], e2[member]) << member;
    }
}

TEST(EnvelopeTest, WrongKeyOrAlteredMembersFailToOpen) {
    const DerivedKeys a = derive(mnemonic_a);
    const DerivedKeys b = derive(mnemonic_b);
    const Json envelope = CryptoManager().encrypt_with_ecdh_aesgcm(a.public_key, Json{{"k", "v"}});

    const auto flip = [&](const char* member) {
        Json e = envelope;
        std::string text = e[member];
        text[2] = text[2] == 'A' ? 'B' : 'A';
        e[member] = text;
        return e;
    };
    struct Case {
        const char* name;
        const CryptoManager manager;
        Json envelope;
    };
    const Case cases[] = {
        {"other cell", CryptoManager(b.private_key), envelope},
        {"ciphertext altered", CryptoManager(a.private_key), flip("ciphertext")},
        {"nonce altered", CryptoManager(a.private_key), flip("nonce")},
        {"point altered", CryptoManager(a.private_key), flip("ephemeralPublicKey")},
    };
    for (const auto& c : cases) {
        LogCapture log;
        const std::string text = error_of<EncryptionError>([&] { open(c.manager, c.envelope); });
        EXPECT_TRUE(text.starts_with("Decryption failed: ")) << c.name << ": " << text;
        EXPECT_TRUE(log.text().find("ERROR - Decryption failed") != std::string::npos) << c.name;
    }
}

TEST(EnvelopeTest, ValuesOtherThanObjectsOpenAsTheyAre) {
    const DerivedKeys a = derive(mnemonic_a);
    const Json sealed = CryptoManager().encrypt_with_ecdh_aesgcm(a.public_key, Json("text"));
    EXPECT_EQ(open(CryptoManager(a.private_key), sealed), Json("text"));
}

TEST(EnvelopeTest, SealingForAKeyThatIsNotP256Fails) {
    for (const char* kind : {"P-384", "ED25519"}) {
        PKey other = std::string(kind) == "P-384" ? adopt_pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"))
                                                  : adopt_pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        ASSERT_TRUE(other);
        LogCapture log;
        const std::string text =
            error_of<EncryptionError>([&] { CryptoManager().encrypt_with_ecdh_aesgcm(other, Json::object()); });
        EXPECT_TRUE(text.starts_with("Encryption failed: ")) << kind << ": " << text;
        EXPECT_TRUE(log.text().find("ERROR - Encryption failed") != std::string::npos);
    }
}

TEST(EnvelopeTest, SafeDecodeRepadsAndRefusesWhatIsNotBase64Url) {
    EXPECT_EQ(CryptoManager::safe_b64decode("YWJjZA"), "abcd");
    EXPECT_EQ(CryptoManager::safe_b64decode("YWJjZA=="), "abcd");
    EXPECT_EQ(CryptoManager::safe_b64decode("-_8"), "\xfb\xff");
    EXPECT_EQ(CryptoManager::safe_b64decode(""), "");
    for (const char* bad : {"abcde", "ab+/", "a$cd", "ab=c"}) {
        EXPECT_THROW(CryptoManager::safe_b64decode(bad), DecodeError) << bad;
        try {
            CryptoManager::safe_b64decode(bad);
        } catch (const EncryptionError&) {
            ADD_FAILURE() << "a decoding error must not be an EncryptionError";
        } catch (...) {
        }
    }
}

}  // namespace
}  // namespace veltrane
