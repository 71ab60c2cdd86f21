// The tool's offline commands, run as a user would run them.

#include "tests/support/credential_files.hpp"
#include "tests/support/run_tool.hpp"
#include "tests/support/temp_dir.hpp"
#include "veltrane/cell/cell.hpp"
#include "veltrane/crypto/bip39.hpp"
#include "veltrane/crypto/signature.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

namespace veltrane {
namespace {

using testing::run_tool;

constexpr const char* phrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";

class CliIdentityTest : public ::testing::Test {
protected:
    testing::TempHome home;
    DerivedKeys keys = *BaseClient::derive_keys_from_mnemonic(phrase);

    void SetUp() override {
        testing::write_credential_files(home.credentials(), {{".env", "HOST=tool-cell\n"},
                                                             {"private_key.pem", keys.private_pem},
                                                             {"public_key.pem", keys.public_pem}});
    }
    testing::ToolResult run(const std::vector<std::string>& args, const std::string& input = "") {
        return run_tool(args, input, {{"HOME", home.path().string()}});
    }
};

TEST_F(CliIdentityTest, MnemonicIsAFreshValidPhrase) {
    const auto a = run({"mnemonic"});
    const auto b = run({"mnemonic"});
    ASSERT_EQ(a.status, 0) << a.err;
    const std::string words = Json::parse(a.out);
    EXPECT_TRUE(bip39::is_valid(words));
    EXPECT_NE(a.out, b.out);
}

TEST_F(CliIdentityTest, DeriveGivesThePemPairAndRefusesABadPhrase) {
    const auto r = run({"derive"}, std::string(phrase) + "\r\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const Json out = Json::parse(r.out);
    EXPECT_EQ(out["public_key"], keys.public_pem);
    EXPECT_EQ(out["private_key"], keys.private_pem);

    const auto bad = run({"derive"}, "legal winner thank\n");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("invalid mnemonic"), std::string::npos);
    EXPECT_EQ(bad.err.find("legal winner"), std::string::npos);  // the secret is not echoed
}

TEST_F(CliIdentityTest, AuthRecordOfTheConfiguredFolderVerifies) {
    const auto r = run({"auth"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json record = Json::parse(r.out);
    EXPECT_EQ(record["host"], "tool-cell");
    EXPECT_TRUE(ecdsa_verify_base64(keys.public_key, record["message"].get<std::string>(),
                                    record["signed_message"].get<std::string>()));

    // --credentials points the tool at another folder: no key there, so no signature.
    testing::TempDir other;
    const auto elsewhere = run({"--credentials", other.path().string(), "auth"});
    ASSERT_EQ(elsewhere.status, 0);
    EXPECT_EQ(Json::parse(elsewhere.out)["signed_message"], "");
}

TEST_F(CliIdentityTest, SealThenOpenRoundTripsAndTamperingFails) {
    const auto sealed = run({"seal", (home.credentials() / "public_key.pem").string()}, R"({"b": 2, "a": "\u00e9"})");
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    const auto opened = run({"open"}, sealed.out);
    ASSERT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(to_json_text(Json::parse(opened.out)), R"({"b": 2, "a": "\u00e9"})");

    Json envelope = Json::parse(sealed.out);
    std::string ct = envelope["ciphertext"];
    ct[0] = ct[0] == 'A' ? 'B' : 'A';
    envelope["ciphertext"] = ct;
    const auto tampered = run({"open"}, to_json_text(envelope));
    EXPECT_EQ(tampered.status, 1);
    EXPECT_NE(tampered.err.find("Decryption failed"), std::string::npos);
}

TEST_F(CliIdentityTest, DnsChallengeIsTheDigestOfThePublicKeyFile) {
    const auto r = run({"dns-challenge"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string value = Json::parse(r.out);
    EXPECT_EQ(value.size(), 43u);
    EXPECT_EQ(value, BaseClient::base64url_encode(std::string(
                         reinterpret_cast<const char*>(SHA256(reinterpret_cast<const unsigned char*>(keys.public_pem.data()),
                                                              keys.public_pem.size(), nullptr)),
                         32)));
}

TEST_F(CliIdentityTest, UsageErrorsExitTwo) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"no-such-command"}, {"--bogus", "auth"}, {"auth", "extra"}, {"seal"}, {"--network"}}) {
        const auto r = run(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(run({"--help"}).status, 0);
    EXPECT_EQ(run({"seal", "/nonexistent.pem"}, "{}").status, 1);
    EXPECT_EQ(run({"seal", (home.credentials() / "public_key.pem").string()}, "[1]").status, 1);
}

}  // namespace
}  // namespace veltrane
