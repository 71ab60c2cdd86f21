// The tool's vault commands, run as a separate program in a home folder of their own.

#include "tests/support/credential_files.hpp"
#include "tests/support/run_tool.hpp"
#include "tests/support/temp_dir.hpp"
#include "veltrane/json_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using veltrane::Json;
using veltrane::testing::run_tool;
using veltrane::testing::TempDir;
using veltrane::testing::ToolResult;
using veltrane::testing::TempHome;
using veltrane::testing::write_file;

class VaultTool : public ::testing::Test {
protected:
    // The tool with HOME and TMPDIR pointed at the test's folders.
    ToolResult run(const std::vector<std::string>& args, const std::string& input = "") {
        // HOME decides where the tool looks for credentials and TMPDIR where it decrypts them, so
        // every test sees only its own fresh folders.
        return run_tool(args, input, {{"HOME", home.path().string()}, {"TMPDIR", tmp.path().string()}});
    }
    // The checks are EXPECTs, so a wrong status or a missing trailing newline is reported and the
    // output is still parsed; empty output then makes the parse throw.
    Json run_json(const std::vector<std::string>& args, int status, const std::string& input = "") {
        const ToolResult r = run(args, input);
        EXPECT_EQ(r.status, status) << r.err;
        EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
        return Json::parse(r.out);
    }

    TempHome home;
    TempDir tmp;
};

TEST_F(VaultTool, LocksUnlocksAndCountsAttempts) {
    EXPECT_EQ(run_json({"vault", "status"}, 0),
              Json::parse(R"({"encrypted": false, "has_credentials": false, "locked": false, "seconds": 0})"));

    veltrane::testing::write_credential_files(home.credentials(), {{".env", "HOST=h\n"}, {"private_key.pem", "k"}});
    // Loosened to 0644 before locking, so the 0o600 that unlock reports for .env is not the mode
    // the file had before.
    fs::permissions(home.credentials() / ".env", fs::perms(0644));
    // The password loses one trailing line end, nothing else.
    EXPECT_EQ(run_json({"vault", "lock"}, 0, "pass word\r\n"), Json(nullptr));
    EXPECT_FALSE(fs::exists(home.credentials() / ".env"));
    EXPECT_EQ(run_json({"vault", "status"}, 0),
              Json::parse(R"({"encrypted": true, "has_credentials": true, "locked": false, "seconds": 0})"));

    // Only one of the two line ends is dropped, so "pass word\n" is tried and fails; the first
    // failure leaves 4 attempts.
    EXPECT_EQ(run_json({"vault", "unlock"}, 1, "pass word\n\n"),
              Json::parse(R"({"status": "wrong_password", "remaining": 4})"));
    // A correct password also deletes the failure count, as the check below shows.
    EXPECT_EQ(run_json({"vault", "unlock"}, 0, "pass word\n"),
              Json::parse(R"({"status": "success", "files": {".env": "0o600", "private_key.pem": "0o600"}})"));
    EXPECT_FALSE(fs::exists(home.credentials() / ".lockout"));
    EXPECT_TRUE(fs::is_empty(tmp.path()));  // the decrypted folder is gone again

    // One failure short of the lockout: the next wrong password locks the vault.
    write_file(home.credentials() / ".lockout", R"({"attempts": 4, "lockout_until": 0})");
    // The fifth failure starts a 300-second lockout instead of reporting remaining attempts.
    EXPECT_EQ(run_json({"vault", "unlock"}, 1, "wrong"), Json::parse(R"({"status": "locked", "seconds": 300})"));
    const Json status = run_json({"vault", "status"}, 0);
    EXPECT_EQ(status["locked"], true);
    // The status call comes a moment after the lockout began, so the seconds left must already be
    // below 300.
    EXPECT_GE(status["seconds"].get<int>(), 290);
    EXPECT_LE(status["seconds"].get<int>(), 299);
    // During the lockout even the right password is refused, and nothing is decrypted into TMPDIR.
    const Json locked = run_json({"vault", "unlock"}, 1, "pass word");
    EXPECT_EQ(locked["status"], "locked");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(VaultTool, WorksInTheHomeFolderWhateverCredentialsSays) {
    TempDir other;
    write_file(home.credentials() / ".env", "HOST=h\n");
    // The --credentials folder is ignored: status still finds the .env written under HOME.
    EXPECT_EQ(run_json({"--credentials", other.path().string(), "vault", "status"}, 0)["has_credentials"], true);
}

TEST_F(VaultTool, ReportsFailuresAndUsage) {
    // A failure prints its message on stderr, exits with 1 and leaves stdout empty.
    ToolResult r = run({"vault", "unlock"}, "pw");  // no bundle
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(r.err.empty());

    // Each of these usage errors exits with 2, including a password given as an argument instead
    // of on stdin.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"vault"}, {"vault", "open"}, {"vault", "status", "extra"}, {"vault", "lock", "pw"}}) {
        r = run(args);
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_TRUE(r.out.empty());
    }
}

}  // namespace
