// The tool's onboarding and administration commands against a local HTTPS server, with HOME
// in a temporary folder.

#include "tests/support/credential_files.hpp"
#include "tests/support/fault_injection.hpp"
#include "tests/support/run_tool.hpp"
#include "tests/support/sent_requests.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "veltrane/cell/cell.hpp"
#include "veltrane/crypto/bip39.hpp"
#include "veltrane/crypto/keys.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using testing::only_body;
using testing::Reply;
using testing::TestServer;

constexpr const char* phrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";

class CliOnboardingTest : public ::testing::Test {
protected:
    CliOnboardingTest() {
        const DerivedKeys keys = *BaseClient::derive_keys_from_mnemonic(phrase);
        testing::write_credential_files(creds.path(), {{".env", "HOST=acme.example::cell\n"}, {"private_key.pem", keys.private_pem}});
    }

    // SSL_CERT_FILE, pointing at the test CA, is inherited from this process.
    testing::ToolResult run(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {"--network", server.host(), "--credentials", creds.path().string()});
        return testing::run_tool(args, input, {{"HOME", home.path().string()}});
    }

    TestServer server;
    testing::TempDir home;
    testing::TempDir creds;
};

TEST_F(CliOnboardingTest, ConnectReadsThePhraseFromStandardInputAndPrintsTheHost) {
    server.route("/api/connect_cell", Reply::json({{"host", "h1"}, {"cell_type", "community"}, {"operator", "o"}}));
    const auto r = run({"connect"}, std::string(phrase) + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\"h1\"\n");
    EXPECT_EQ(testing::read_file(home.path() / ".veltrane" / ".env"),
              "HOST=h1\nMNEMONIC=\"" + std::string(phrase) + "\"\nTYPE=community\nOPERATOR=o\n");
    // The library's prints join the log on standard error; the phrase appears nowhere.
    EXPECT_NE(r.err.find(R"({"host": "h1", "cell_type": "community", "operator": "o"})"), std::string::npos);
    EXPECT_EQ(r.err.find("legal winner"), std::string::npos);

    server.route("/api/connect_cell", Reply::json(Json::object()));
    const auto failed = run({"connect"}, std::string(phrase) + "\n");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_NE(failed.err.find("❌ Failed to retrieve host from server."), std::string::npos);
}

TEST_F(CliOnboardingTest, CreatingCommandsPrintTheMnemonicOrFail) {
    server.route("/api/create_community_cell", Reply::json({{"success", "True"}, {"host", "c"}}));
    server.route("/api/verify_email", Reply::json({{"success", "True"}, {"host", "b"}}));
    server.route("/api/send_verification_email", Reply::json({{"success", "True"}}));

    const auto community = run({"create-community"});
    ASSERT_EQ(community.status, 0) << community.err;
    EXPECT_TRUE(bip39::is_valid(Json::parse(community.out).get<std::string>()));

    const auto sent = run({"send-verification", "ceo@acme.example", "Acme"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(Json::parse(sent.out), "success");
    EXPECT_EQ(only_body(server, "/api/send_verification_email"),
              Json({{"business_email", "ceo@acme.example"}, {"business_name", "Acme"}}));

    const auto verified = run({"verify-email", "ceo@acme.example", "Acme", "123"});
    ASSERT_EQ(verified.status, 0) << verified.err;
    EXPECT_TRUE(bip39::is_valid(Json::parse(verified.out).get<std::string>()));

    server.route("/api/verify_email", Reply::json({{"success", "False"}}));
    const auto refused = run({"verify-email", "ceo@acme.example", "Acme", "123"});
    ASSERT_EQ(refused.status, 0) << refused.err;
    EXPECT_EQ(Json::parse(refused.out), "failed");

    server.clear_requests();
    const auto no_at = run({"verify-email", "no-at-sign", "Acme", "123"});
    EXPECT_EQ(no_at.status, 1);
    EXPECT_EQ(no_at.out, "");
    EXPECT_NE(no_at.err.find("\"@\""), std::string::npos) << no_at.err;
    EXPECT_TRUE(server.requests().empty());

    server.route("/api/create_community_cell", Reply::json({{"success", "True"}}, 500));
    const auto failed = run({"create-community"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("Error validating cell: HTTP 500 error"), std::string::npos);
}

TEST_F(CliOnboardingTest, SubCellAddAndDelete) {
    server.route("/api/create_sub_cell", Reply::json({{"host", "jo::cell"}}));
    server.route("/api/delete_sub_cell", Reply::json({{"status", "True"}}));

    const auto added = run({"sub-cell", "add", "Jo"});
    ASSERT_EQ(added.status, 0) << added.err;
    const Json out = Json::parse(added.out);
    EXPECT_EQ(out["cell_id"], "jo::cell");
    EXPECT_TRUE(bip39::is_valid(out["mnemonic"].get<std::string>()));
    EXPECT_EQ(only_body(server, "/api/create_sub_cell")["employee_name"], "Jo");

    const auto deleted = run({"sub-cell", "delete", "jo::cell"});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "null\n");
    EXPECT_EQ(only_body(server, "/api/delete_sub_cell")["member_cell"], "jo::cell");

    server.route("/api/create_sub_cell", Reply::json(Json::object()));
    EXPECT_EQ(run({"sub-cell", "add", "Jo"}).status, 1);
    EXPECT_EQ(run({"sub-cell", "rename", "Jo"}).status, 2);
    EXPECT_EQ(run({"sub-cell", "add"}).status, 2);
}

TEST_F(CliOnboardingTest, VerificationCommandsPrintSuccessOrFailed) {
    server.route("/api/verify_ownership", Reply::json({{"status", "True"}}));
    server.route("/api/approve_business_request", Reply::json({{"success", "True"}}));

    const auto owned = run({"verify-ownership", "challenge"});
    ASSERT_EQ(owned.status, 0) << owned.err;
    EXPECT_EQ(Json::parse(owned.out), "success");
    EXPECT_EQ(only_body(server, "/api/verify_ownership")["domain"], "acme.example");

    const auto approved = run({"approve-business", "Acme", "HRB 1", "DE", "1 Main St"});
    ASSERT_EQ(approved.status, 0) << approved.err;
    EXPECT_EQ(Json::parse(approved.out), "success");
    EXPECT_EQ(only_body(server, "/api/approve_business_request")["tax_number"], "no_tax");

    server.clear_requests();
    server.route("/api/approve_business_request", Reply::json({{"success", true}}));
    const auto with_tax = run({"approve-business", "Acme", "HRB 1", "DE", "1 Main St", "DE123"});
    ASSERT_EQ(with_tax.status, 0) << with_tax.err;
    EXPECT_EQ(Json::parse(with_tax.out), "failed");
    EXPECT_EQ(only_body(server, "/api/approve_business_request")["tax_number"], "DE123");

    EXPECT_EQ(run({"approve-business", "Acme", "HRB 1", "DE"}).status, 2);
}

TEST_F(CliOnboardingTest, DisconnectAndDeleteRemoveTheHomeFiles) {
    const fs::path folder = home.path() / ".veltrane";
    const auto fill = [&] {
        for (const char* name : {".env", "private_key.pem", "public_key.pem"}) testing::write_file(folder / name, "x");
    };
    fill();
    const auto disconnected = run({"disconnect"});
    ASSERT_EQ(disconnected.status, 0) << disconnected.err;
    EXPECT_EQ(disconnected.out, "null\n");
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_TRUE(fs::exists(creds / ".env"));

    fill();
    server.route("/api/delete_cell", Reply::json({{"status", false}}));
    const auto refused = run({"delete"});
    ASSERT_EQ(refused.status, 0) << refused.err;
    EXPECT_EQ(refused.out, "null\n");
    EXPECT_TRUE(fs::exists(folder / ".env"));

    server.route("/api/delete_cell", Reply::json({{"status", "True"}}));
    const auto deleted = run({"delete"});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(server.requests("/api/delete_cell").back().method, "DELETE");
}

// Connecting replaces .env and both key files as one unit: the tool killed right after any
// of its renames into the credentials folder leaves the old cell or the new one, whole, and
// the next cell built on the folder holds the key of its own phrase.
TEST_F(CliOnboardingTest, ConnectKilledAfterAnyRenameLeavesAWholeCell) {
    VELTRANE_REQUIRE_FAULT_SHIM();
    const fs::path folder = home.path() / ".veltrane";
    const std::string other = "letter advice cage absurd amount doctor acoustic avoid letter advice cage above";
    const auto connect = [&](const std::string& words, const std::string& host, std::map<std::string, std::string> env) {
        server.route("/api/connect_cell", Reply::json({{"host", host}, {"cell_type", "community"}, {"operator", "o"}}));
        env["HOME"] = home.path().string();
        return testing::run_tool({"--network", server.host(), "connect"}, words + "\n", env);
    };
    for (const char* target : {".env", "public_key.pem", "private_key.pem", ".credentials-incoming"}) {
        SCOPED_TRACE(target);
        fs::remove_all(folder);
        ASSERT_EQ(connect(phrase, "old-host", {}).status, 0);
        testing::write_file(folder / "cells.json", "[]");

        const auto killed = connect(other, "new-host", {{"LD_PRELOAD", testing::fault_shim_preload()},
                                                        {"VELTRANE_FILE_FAULTS", testing::kill_after_rename(folder / target)}});
        EXPECT_EQ(killed.status, -1) << killed.err;

        const Cell cell(ClientConfig{.credentials_path = folder});  // the next start
        EXPECT_TRUE(cell.host == "old-host" || cell.host == "new-host") << cell.host;
        const auto keys = derive_keys_from_mnemonic(cell.mnemonic);
        ASSERT_TRUE(keys);
        EXPECT_EQ(cell.mnemonic, cell.host == "old-host" ? phrase : other);
        EXPECT_EQ(testing::read_file(folder / "private_key.pem"), keys->private_pem);
        EXPECT_EQ(testing::read_file(folder / "public_key.pem"), keys->public_pem);
        EXPECT_EQ(testing::read_file(folder / "cells.json"), "[]");
    }
}

}  // namespace
}  // namespace veltrane
