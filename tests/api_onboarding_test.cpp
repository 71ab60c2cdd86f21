// The onboarding and unlock operations against the local HTTPS server, in a temporary home:
// through Api directly, and one whole path through the bridge of a real window.

#include "tests/api_fixture.hpp"

#include "app/runtime/kept_pushes.hpp"
#include "tests/support/exchange_fixture.hpp"
#include "tests/support/fault_injection.hpp"
#include "tests/support/page_reports.hpp"

#include <algorithm>
#include <cerrno>
#include <latch>
#include <thread>

namespace brisklore::testing {
namespace {

using veltrane::testing::FileFault;
using veltrane::testing::FileOp;
using veltrane::testing::read_file;
using veltrane::testing::write_file;

Json modal_success() {
    return ok_answer(Json{{"status", "success"}, {"show_password_modal", true}});
}

// A failure with the operation's own {status, message} answer.
Json status_failure(std::string_view kind, const char* status, const std::string& message) {
    return failure_answer(kind, message, Json{{"status", status}, {"message", message}});
}

Json unlocked() {
    return ok_answer(Json{{"status", "success"}});
}

// A password refused: the unlock fails with its answer, which says how many tries are left.
Json wrong_password(int remaining) {
    return failure_answer(answer_kind::failed, "Wrong password", Json{{"status", "wrong_password"}, {"remaining", remaining}});
}

// The vault locked after too many wrong passwords, for `seconds` more.
Json locked_for(long seconds) {
    return failure_answer(answer_kind::failed, "Too many wrong passwords: try again in " + std::to_string(seconds) + " seconds",
                          Json{{"status", "locked"}, {"seconds", seconds}});
}

// No secret of the test reaches a log line.
void expect_no_secrets(const veltrane::testing::LogCapture& log) {
    for (const std::string& secret : {mnemonic, other_mnemonic, std::string("right"), std::string("wrong")}) {
        EXPECT_EQ(log.text().find(secret), std::string::npos) << secret;
    }
}

TEST_F(ApiTest, ConnectWritesTheCredentialsAndReplacesTheSharedCell) {
    network_registers("cell-host", "business", "Acme");
    auto old = std::make_shared<veltrane::Cell>();
    context.replace_cell(old);

    EXPECT_EQ(call("connect_cell", mnemonic), modal_success());

    EXPECT_EQ(read_file(file(".env")),
              "HOST=cell-host\nMNEMONIC=\"" + mnemonic + "\"\nTYPE=business\nOPERATOR=Acme\n");
    const auto cell = context.cell();
    ASSERT_TRUE(cell);
    EXPECT_NE(cell, old);
    EXPECT_EQ(cell->host, "cell-host");
    EXPECT_EQ(cell->env.at("TYPE"), "business");
    EXPECT_EQ(cell->env.at("OPERATOR"), "Acme");
    EXPECT_EQ(server.requests("/api/connect_cell").size(), 1u);
    expect_no_secrets(log);
}

// Nothing written, the shared cell as it was.
TEST_F(ApiTest, ConnectThatGetsNoHostFailsAndWritesNothing) {
    server.route("/api/connect_cell", Reply::json(Json{{"cell_type", "community"}}));
    struct Case {
        const char* what;
        Json mnemonic;
        std::size_t requests;
    };
    const std::vector<Case> cases{
        {"eleven words", "letter advice cage absurd amount doctor acoustic avoid letter advice cage", 0},
        {"invalid checksum", "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon", 0},
        {"reply without host", mnemonic, 1},
    };
    auto kept = std::make_shared<veltrane::Cell>();
    context.replace_cell(kept);
    for (const auto& c : cases) {
        server.clear_requests();
        EXPECT_EQ(call("connect_cell", c.mnemonic), status_failure(answer_kind::failed, "failed", "Failed to connect cell"))
            << c.what;
        EXPECT_EQ(server.requests("/api/connect_cell").size(), c.requests) << c.what;
        EXPECT_TRUE(credential_files().empty()) << c.what;
        EXPECT_EQ(context.cell(), kept) << c.what;
    }
}

TEST_F(ApiTest, ConnectWithAnArgumentThatIsNoTextIsAnError) {
    EXPECT_EQ(call("connect_cell", 12), status_failure(answer_kind::invalid, "error", "mnemonic must be a text"));
    EXPECT_TRUE(log.contains("ERROR - Error connecting cell: mnemonic must be a text"));
    EXPECT_FALSE(context.cell());
}

// The page's check of the words as they are typed: the library's answer, nothing logged.
TEST_F(ApiTest, RecoveryPhraseCheckAnswersByTheLibrarysRulesAndLogsNothing) {
    const auto check = [&](Json args) { return answer_value(call_bridge(bridge, "check_recovery_phrase", std::move(args))); };
    EXPECT_EQ(check(Json::array({mnemonic, nullptr}))["valid"], true);
    EXPECT_EQ(check(Json::array({mnemonic}))["valid"], true);
    EXPECT_EQ(check(Json::array({"letter lett", 2}))["marks"], Json::array({"known", "start"}));
    EXPECT_EQ(check(Json::array({"letter lett"}))["problem"], "Word 2 is not in the English word list.");
    EXPECT_EQ(call("check_recovery_phrase", 7), failure_answer(answer_kind::invalid, "text must be a text"));
    for (const Json& typing : {Json("2"), Json(-1), Json(1.5)}) {
        EXPECT_EQ(call("check_recovery_phrase", mnemonic, typing),
                  failure_answer(answer_kind::invalid, "typing must be a word position or null"))
            << typing;
    }
    expect_no_secrets(log);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ApiTest, PasswordLocksTheCredentialsAndShowsTheTransactionPage) {
    network_registers("cell-host");
    ASSERT_EQ(call("connect_cell", mnemonic), modal_success());

    EXPECT_EQ(call("set_vault_password", "right"), ok_answer(nullptr));

    // The page asks for the lists itself once shown: no cell list was fetched to show it.
    EXPECT_EQ(credential_files(), (std::vector<std::string>{".encrypted", "credentials.enc"}));
    EXPECT_TRUE(log.contains("INFO - Credentials encrypted with vault password"));
    EXPECT_EQ(window->last_page(), "tx host=cell-host operator=community type=community dns= legal= cells=");
    EXPECT_TRUE(server.requests("/api/list_cells").empty());
    EXPECT_FALSE(sync_listener_running(context));
    expect_no_secrets(log);
}

// The password is set although the transaction page cannot be shown; the answer says why, and
// the page's way on (move_to_tx again) then opens the cell.
TEST_F(ApiTest, PasswordSetButTransactionPageFailedIsAnsweredWithTheFailure) {
    network_registers("cell-host");
    ASSERT_EQ(call("connect_cell", mnemonic), modal_success());
    context.set_window(nullptr);

    EXPECT_EQ(call("set_vault_password", "right"), failure_answer(answer_kind::internal, "no window"));
    EXPECT_TRUE(log.contains("ERROR - Error navigating to TX: no window")) << log.text();
    EXPECT_TRUE(log.records_starting("ERROR - Error setting vault password").empty());
    EXPECT_TRUE(CredentialVault().is_encrypted());

    context.set_window(window);
    EXPECT_EQ(call("move_to_tx"), ok_answer(nullptr));
    EXPECT_TRUE(window->last_page().starts_with("tx host=cell-host"));
}

// A second password on a vault whose plain files are gone would seal an empty archive over
// the stored credentials: it is refused and the bundle stays.
TEST_F(ApiTest, PasswordOnAnEncryptedVaultKeepsTheBundle) {
    locked_vault();
    const std::string bundle = read_file(file("credentials.enc"));
    EXPECT_EQ(call("set_vault_password", "other"),
              status_failure(answer_kind::failed, "error", "Credentials are already encrypted"));
    EXPECT_TRUE(log.contains("ERROR - Error setting vault password: Credentials are already encrypted"));
    EXPECT_EQ(read_file(file("credentials.enc")), bundle);
    EXPECT_EQ(call("unlock_vault", "right"), unlocked());
}

// The first "Save password" sealed the cell but could not remove its key file: the answer
// says the password is set and which file is left, and saving again finishes the vault
// (the key goes, the sealed cell stays whole) and opens the transaction page.
TEST_F(ApiTest, PasswordSetThatLeftAPlainFileSaysSoAndSavingAgainFinishes) {
    VELTRANE_REQUIRE_FAULT_SHIM();
    network_registers("cell-host");
    ASSERT_EQ(call("connect_cell", mnemonic), modal_success());
    {
        FileFault fault(FileOp::unlink, file("private_key.pem"), EPERM);
        const std::string message = "Your password is set and your credentials are sealed, but private_key.pem "
                                    "could not be removed from " + home.credentials().string() +
                                    " (Operation not permitted). It is still there unencrypted; save the same "
                                    "password again to remove it.";
        EXPECT_EQ(call("set_vault_password", "right"),
                  failure_answer(answer_kind::failed, message,
                                 Json{{"status", "error"}, {"message", message}, {"vault_set", true}}));
        EXPECT_EQ(log.records_starting("ERROR - Error setting vault password: the vault password is set").size(), 1u);
    }
    EXPECT_EQ(call("set_vault_password", "right"), ok_answer(nullptr));
    EXPECT_EQ(credential_files(), (std::vector<std::string>{".encrypted", "credentials.enc"}));
    EXPECT_TRUE(window->last_page().starts_with("tx host=cell-host"));
    const UnlockOutcome opened = CredentialVault(context.vault_options()).try_unlock("right");
    ASSERT_EQ(opened.status, UnlockOutcome::Status::success);
    EXPECT_EQ(opened.credentials.size(), 3u);
    expect_no_secrets(log);
}

// A vault file cut short is said to be damaged, is kept as it is, and no try is counted.
TEST_F(ApiTest, UnlockOfADamagedVaultSaysSoAndCountsNothing) {
    locked_vault();
    const std::string cut = read_file(file("credentials.enc")).substr(0, 60);
    for (const std::string& bundle : {cut, std::string()}) {
        write_file(file("credentials.enc"), bundle);
        const Json result = call("unlock_vault", "right");
        EXPECT_EQ(result["error"]["kind"], "failed");
        EXPECT_EQ(result["error"]["text"], result["value"]["message"]);
        EXPECT_EQ(result["value"]["status"], "error");
        EXPECT_TRUE(result["value"]["message"].get<std::string>().starts_with(
            "the vault file " + file("credentials.enc").string() + " is damaged: it holds " +
            std::to_string(bundle.size()) + " bytes, too few for sealed credentials."))
            << result;
        EXPECT_EQ(read_file(file("credentials.enc")), bundle);
        EXPECT_FALSE(fs::exists(file(".lockout")));
    }
    EXPECT_EQ(log.records_starting("ERROR - Unlock refused: the vault file ").size(), 2u);
}

// With the attempt count unwritable every password is refused unchecked, the right one too,
// and the answer says why; once it can be written, counting goes on where it was.
TEST_F(ApiTest, UnlockThatCannotBeCountedChecksNoPassword) {
    VELTRANE_REQUIRE_FAULT_SHIM();
    locked_vault();
    {
        FileFault fault(FileOp::write, home.credentials(), ENOSPC);
        const Json refused = status_failure(answer_kind::failed, "error",
                                            "this attempt could not be counted, so the password was not checked: the "
                                            "disk is full (in " + home.credentials().string() +
                                                "). Free some space and try again.");
        for (const char* password : {"wrong", "wrong", "wrong", "wrong", "wrong", "wrong", "right"}) {
            EXPECT_EQ(call("unlock_vault", password), refused) << password;
        }
    }
    EXPECT_EQ(call("unlock_vault", "wrong"), wrong_password(4));
    EXPECT_EQ(call("unlock_vault", "right"), unlocked());
}

TEST_F(ApiTest, UnlockCountsLocksAndOpensAfterTheLockout) {
    locked_vault();
    for (int remaining : {4, 3, 2, 1}) EXPECT_EQ(call("unlock_vault", "wrong"), wrong_password(remaining));
    EXPECT_EQ(call("unlock_vault", "wrong"), locked_for(300));
    set_clock(start_time + 10.5);
    EXPECT_EQ(call("unlock_vault", "right"), locked_for(289));
    EXPECT_TRUE(decrypted_folders().empty());
    EXPECT_FALSE(context.cell());

    set_clock(start_time + 301);
    EXPECT_EQ(call("unlock_vault", "right"), unlocked());
    EXPECT_FALSE(fs::exists(file(".lockout")));
    // The cell is built from the opened files in memory: no decrypted folder exists.
    EXPECT_TRUE(decrypted_folders().empty());
    const auto cell = context.cell();
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->config.credentials_path, veltrane::home_credentials_folder());
    EXPECT_EQ(cell->host, "cell-host");
    EXPECT_EQ(window->last_page(), "tx host=cell-host operator=community type=community dns= legal= cells=");
    EXPECT_TRUE(sync_listener_running(context));
    // The cell's directory cache, which holds nothing secret, lives in the home folder: the
    // page's own ask for the list fills it.
    EXPECT_EQ(call("console_list_cells"),
              ok_answer(Json::array({{{"cell_id", "c1"}, {"operator", "Op One"}, {"dns", 0}, {"legal", 0}}})));
    EXPECT_TRUE(fs::exists(file("cells.json")));
    expect_no_secrets(log);
}

TEST_F(ApiTest, RightPasswordAfterWrongOnesClearsTheCount) {
    locked_vault();
    for (int i = 0; i < 3; ++i) call("unlock_vault", "wrong");
    EXPECT_EQ(call("unlock_vault", "right"), unlocked());
    EXPECT_FALSE(fs::exists(file(".lockout")));
}

// Parallel calls are counted one by one: eight wrong passwords at once give four answers
// with attempts left and four "locked", never more than five tries.
TEST_F(ApiTest, ParallelWrongPasswordsCannotExceedTheCount) {
    locked_vault();
    std::vector<Json> results(8);
    std::latch start(8);
    std::vector<std::thread> threads;
    for (auto& slot : results) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            slot = call("unlock_vault", "wrong");
        });
    }
    for (auto& t : threads) t.join();
    std::vector<std::string> seen;
    for (const auto& r : results) {
        EXPECT_EQ(r["ok"], false) << r;
        seen.push_back(r["value"]["status"] == "locked" ? "locked" : "remaining " + r["value"]["remaining"].dump());
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"locked", "locked", "locked", "locked", "remaining 1", "remaining 2",
                                              "remaining 3", "remaining 4"}));
    EXPECT_EQ(call("unlock_vault", "right")["value"]["status"], "locked");
}

TEST_F(ApiTest, UnlockOfCredentialsWithoutHostLeavesNoFolder) {
    write_file(file(".env"), "TYPE=community\n");
    write_file(file("private_key.pem"), veltrane::testing::own_keys().private_pem);
    CredentialVault(context.vault_options()).encrypt("right");

    EXPECT_EQ(call("unlock_vault", "right"), status_failure(answer_kind::failed, "error", "No host found in credentials"));
    EXPECT_TRUE(decrypted_folders().empty());
    ASSERT_TRUE(context.cell());
    EXPECT_EQ(context.cell()->host, "");
    EXPECT_FALSE(sync_listener_running(context));
    EXPECT_TRUE(window->pages().empty());
}

TEST_F(ApiTest, SecondUnlockReplacesTheCellAndLeavesNoFolder) {
    locked_vault();
    ASSERT_EQ(call("unlock_vault", "right"), unlocked());
    const auto first = context.cell();
    ASSERT_EQ(call("unlock_vault", "right"), unlocked());
    EXPECT_NE(context.cell(), first);
    EXPECT_EQ(context.cell()->host, "cell-host");
    EXPECT_TRUE(decrypted_folders().empty());
}

// With a network that takes connections and never answers, the unlock shows the transaction
// page before any request could have timed out: the page asks for the lists and the status
// itself once shown.
TEST_F(ApiTest, UnlockShowsTheTransactionPageWithoutWaitingForTheNetwork) {
    for (const std::string type : {"community", "business"}) {
        SCOPED_TRACE(type);
        locked_vault("right", type);
        server.clear_requests();
        server.set_silent(true);
        veltrane::testing::LogCapture library_logs;
        EXPECT_EQ(call("unlock_vault", "right"), unlocked());
        EXPECT_TRUE(window->last_page().starts_with("tx host=cell-host operator=" + std::string(type == "business" ? "Op" : "community") +
                                                    " type=" + type + " dns= legal= cells="))
            << window->last_page();
        EXPECT_EQ(library_logs.text().find("Failed to"), std::string::npos) << library_logs.text();
        EXPECT_TRUE(sync_listener_running(context));
        server.set_silent(false);
        call("reset_to_mnemonic");  // the next case locks a vault of its own
    }
}

// What the network lists is no longer the unlock's concern: an entry the page cannot show
// (no operator, no cell_id) leaves the unlock as it is, and the page's own ask reports it.
TEST_F(ApiTest, UnlockIsNotFailedByTheCellList) {
    locked_vault();
    server.route("/api/list_cells", Reply::json(Json{{"Cells", Json::array({{{"operator", "no id"}}})}}));
    EXPECT_EQ(call("unlock_vault", "right"), unlocked());
    EXPECT_TRUE(window->last_page().starts_with("tx host=cell-host"));
    EXPECT_TRUE(server.requests("/api/list_cells").empty());
    EXPECT_EQ(call("console_list_cells")["ok"], false);
}

TEST_F(ApiTest, UnlockFailuresOtherThanThePasswordFailTheCall) {
    fs::create_directories(home.credentials());
    const Json no_bundle = call("unlock_vault", "right");
    EXPECT_EQ(no_bundle["error"]["kind"], "internal") << no_bundle;
    EXPECT_NE(no_bundle["error"]["text"].get<std::string>().find("credentials.enc"), std::string::npos) << no_bundle;
    EXPECT_FALSE(no_bundle.contains("value"));
    EXPECT_FALSE(fs::exists(file(".lockout")));
    EXPECT_EQ(call("unlock_vault", nullptr), failure_answer(answer_kind::invalid, "password must be a text"));
}

TEST_F(ApiTest, ResetToMnemonicDiscardsTheVaultAndShowsHome) {
    locked_vault();
    call("unlock_vault", "wrong");
    write_file(file("cells.json"), "[]");
    EXPECT_EQ(call("reset_to_mnemonic"), ok_answer(nullptr));
    EXPECT_EQ(credential_files(), std::vector<std::string>{"cells.json"});
    EXPECT_EQ(window->last_page(), "home");
    EXPECT_EQ(call("reset_to_mnemonic"), ok_answer(nullptr));  // nothing left: only the page
    EXPECT_EQ(window->pages().size(), 3u);

    // Without a window the call fails; the files are gone all the same.
    locked_vault();
    context.set_window(nullptr);
    EXPECT_EQ(call("reset_to_mnemonic"), failure_answer(answer_kind::internal, "no window"));
    EXPECT_FALSE(CredentialVault().has_credentials());
}

TEST_F(ApiTest, CommunityCellIsCreatedConnectedAndShared) {
    server.route("/api/create_community_cell", Reply::json(Json{{"success", "True"}, {"host", "new-host"}}));
    network_registers("new-host", "community", "community");
    ASSERT_FALSE(context.cell());

    EXPECT_EQ(call("create_community_cell"), modal_success());

    EXPECT_TRUE(log.contains("INFO - Community cell created - Host: new-host"));
    EXPECT_TRUE(log.contains("DEBUG - Cell connected successfully to host: new-host"));
    ASSERT_TRUE(context.cell());
    EXPECT_EQ(context.cell()->host, "new-host");
    EXPECT_TRUE(read_file(file(".env")).starts_with("HOST=new-host\nMNEMONIC=\""));
    expect_no_secrets(log);
}

TEST_F(ApiTest, CommunityCellRefusedFails) {
    for (const Json& reply : {Json{{"success", "true"}, {"host", "h"}}, Json{{"success", true}, {"host", "h"}},
                              Json{{"success", "True"}}}) {
        server.route("/api/create_community_cell", Reply::json(reply));
        EXPECT_EQ(call("create_community_cell"),
                  status_failure(answer_kind::failed, "failed", "Community cell creation failed"))
            << reply;
        EXPECT_TRUE(server.requests("/api/connect_cell").empty());
        EXPECT_TRUE(credential_files().empty());
    }
}

TEST_F(ApiTest, VerificationEmailIsSentAndLoggedWithAddressAndNameOnly) {
    server.route("/api/send_verification_email", Reply::json(Json{{"success", "True"}}));
    EXPECT_EQ(call("send_verification_email", "boss@acme.example", "Acme\nLtd"), ok_answer(nullptr));
    const auto sent = server.requests("/api/send_verification_email");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Json::parse(sent[0].body), (Json{{"business_email", "boss@acme.example"}, {"business_name", "Acme\nLtd"}}));
    // A line end of the page's value cannot start a record of its own.
    EXPECT_TRUE(log.contains("INFO - Business email: boss@acme.example, Business Name: Acme\\x0aLtd"));
}

// The page learns when no code was sent: a refusal or a lost request is "failed", a bad
// argument "error" with its text.
TEST_F(ApiTest, VerificationEmailThatWasNotSentIsAFailure) {
    const Json failed = status_failure(answer_kind::failed, "failed", "Verification email could not be sent");
    for (const Reply& reply : {Reply::json(Json{{"success", "False"}}), Reply::json(Json{{"success", true}}), Reply::dropped(),
                               Reply::json(Json{{"success", "True"}}, 500)}) {
        server.route("/api/send_verification_email", reply);
        EXPECT_EQ(call("send_verification_email", "boss@acme.example", "Acme"), failed) << reply.body;
    }
    EXPECT_EQ(call("send_verification_email", nullptr, "Acme"),
              status_failure(answer_kind::invalid, "error", "business_email must be a text"));
    EXPECT_TRUE(log.contains("ERROR - Error confirming business data: business_email must be a text"));
}

TEST_F(ApiTest, EmailCodeCreatesTheBusinessCell) {
    server.route("/api/verify_email", Reply::json(Json{{"success", "True"}, {"host", "biz-host"}}));
    network_registers("biz-host", "business", "Acme");
    EXPECT_EQ(call("verify_email_code", "boss@acme.example", "123456", "Acme"), modal_success());
    const auto sent = server.requests("/api/verify_email");
    ASSERT_EQ(sent.size(), 1u);
    const Json body = Json::parse(sent[0].body);
    EXPECT_EQ(body["business_domain"], "acme.example");
    EXPECT_EQ(body["verification_code"], "123456");
    EXPECT_EQ(body["company_name"], "Acme");
    EXPECT_TRUE(log.contains("INFO - Validating cell - Email: boss@acme.example, Name: Acme"));
    EXPECT_TRUE(log.contains("DEBUG - Business cell verified and connected to host: biz-host"));
    EXPECT_TRUE(log.contains("INFO - Cell validation successful - Host: biz-host"));
    EXPECT_EQ(context.cell()->host, "biz-host");
    EXPECT_EQ(context.cell()->env.at("TYPE"), "business");
}

TEST_F(ApiTest, EmailCodeRefusedOrUnreachableFails) {
    network_registers("biz-host");
    const Json failed = status_failure(answer_kind::failed, "failed", "Email verification failed");
    server.route("/api/verify_email", Reply::json(Json{{"success", "False"}}));
    EXPECT_EQ(call("verify_email_code", "boss@acme.example", "000000", "Acme"), failed);
    server.route("/api/verify_email", Reply::dropped());
    EXPECT_EQ(call("verify_email_code", "boss@acme.example", "000000", "Acme"), failed);
    EXPECT_TRUE(server.requests("/api/connect_cell").empty());
    EXPECT_TRUE(credential_files().empty());
}

TEST_F(ApiTest, EmailCodeForAnAddressWithoutAtIsAnError) {
    const Json result = call("verify_email_code", "no-at-sign", "1", "Acme");
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["value"]["status"], "error");
    ASSERT_TRUE(result["value"]["message"].is_string());
    const std::string message = result["value"]["message"];
    EXPECT_EQ(result["error"]["text"], message);
    EXPECT_TRUE(message.starts_with("An error occurred: ")) << message;
    EXPECT_TRUE(log.contains("ERROR - Error validating cell: " + message.substr(19)));
    EXPECT_TRUE(server.requests("/api/verify_email").empty());
}

// Disconnect, then connect another cell: the listener leaves the old cell at once (its
// connection closed, no error and pause) and follows the new one; the old cell's pushes are
// no longer offered to the page.
TEST_F(ApiTest, AfterDisconnectAndConnectTheListenerFollowsTheNewCell) {
    Timeouts slow = context.timeouts();
    slow.listener_pause = std::chrono::seconds(60);  // following the new cell must not wait for it
    context.set_timeouts(slow);
    using veltrane::testing::pushed_operation;
    using veltrane::testing::WssScript;
    server.wss().script("/sync/cell-host", WssScript::pushing({pushed_operation(Json{{"cell", "first"}})}));
    server.wss().script("/sync/second-host",
                        WssScript::pushing({pushed_operation(Json{{"cell", "second"}}, Json::object(), Json::object(),
                                                             veltrane::testing::target_keys().public_pem)}));
    const auto kept_cells = [&] {
        std::vector<std::string> cells;
        const Json kept = context.kept_pushes().since(0);
        for (const auto& e : kept["entries"]) {
            cells.push_back(Json::parse(e["operation"].get<std::string>())["data"]["cell"]);
        }
        return cells;
    };
    locked_vault();
    ASSERT_EQ(call("unlock_vault", "right"), unlocked());
    ASSERT_TRUE(eventually([&] { return kept_cells() == std::vector<std::string>{"first"}; }, std::chrono::seconds(20)));

    EXPECT_EQ(call("disconnect_cell"), ok_answer(nullptr));
    ASSERT_TRUE(server.wss().wait_for(
        "/sync/cell-host", [](const auto& r) { return r.size() == 1 && r[0].ended; }, std::chrono::seconds(20)));
    EXPECT_TRUE(kept_cells().empty());

    network_registers("second-host");
    ASSERT_EQ(call("connect_cell", other_mnemonic), modal_success());
    ASSERT_TRUE(eventually([&] { return kept_cells() == std::vector<std::string>{"second"}; }, std::chrono::seconds(20)));
    EXPECT_EQ(server.wss().connections("/sync/cell-host").size(), 1u);
    EXPECT_EQ(log.text().find("Error in sync listener"), std::string::npos) << log.text();
}

// The whole onboarding path through a real window: the page connects, sets the password
// (the transaction page replaces it), and after a restart unlocks.
TEST_F(ApiWindowTest, OnboardingAndUnlockThroughThePage) {
    network_registers("cell-host");
    const std::string page = R"HTML(<!doctype html><html><head><script>
(async () => {
  const out = {};
  out.short = await bridge.connect_cell('letter advice cage');
  out.connected = await bridge.connect_cell(')HTML" + mnemonic + R"HTML(');
  await bridge.report('connect', out);
  await bridge.set_vault_password('right');
})().catch((e) => bridge.report('connect', { error: String(e) }));
</script></head><body>onboarding</body></html>)HTML";
    run_real_window(page, [&] {
        const Json out = wait_report("connect");
        EXPECT_EQ(out["short"], status_failure(answer_kind::failed, "failed", "Failed to connect cell"));
        EXPECT_EQ(out["connected"], modal_success());
        wait_pages(1);
        EXPECT_TRUE(window->last_page().starts_with("tx host=cell-host"));
        EXPECT_TRUE(CredentialVault().is_encrypted());
        EXPECT_FALSE(fs::exists(file(".env")));

        // A restart: no shared cell; the unlock page asks.
        context.replace_cell(nullptr);
        window->load_html(R"HTML(<!doctype html><html><head><script>
(async () => {
  const out = [];
  out.push(await bridge.unlock_vault('wrong'));
  out.push(await bridge.unlock_vault('wrong'));
  await bridge.report('tries', out);
  await bridge.unlock_vault('right');
})().catch((e) => bridge.report('tries', { error: String(e) }));
</script></head><body>unlock</body></html>)HTML");
        EXPECT_EQ(wait_report("tries"), Json::array({wrong_password(4), wrong_password(3)}));
        wait_pages(3);
        EXPECT_TRUE(window->last_page().starts_with("tx host=cell-host"));
        EXPECT_TRUE(decrypted_folders().empty());
        EXPECT_TRUE(sync_listener_running(context));
    });
    expect_no_secrets(log);
}

}  // namespace
}  // namespace brisklore::testing
