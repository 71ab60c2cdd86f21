// The settings operations against the local HTTPS server, in a temporary home: through Api
// directly, and one whole path through the bridge of a real window.

#include "tests/api_fixture.hpp"

#include "app/bridge/page_opener.hpp"
#include "tests/support/credential_files.hpp"
#include "tests/support/exchange_fixture.hpp"
#include "tests/support/file_mode.hpp"


namespace brisklore::testing {
namespace {

using veltrane::testing::read_file;
using veltrane::testing::write_file;

// A shared cell on a plain credentials folder with a key, as after onboarding without a
// password.
void plain_cell(AppContext& context, const std::string& env) {
    // The folder is the one veltrane resolves for the current home, so in this fixture the files
    // land in the temporary home where the tests' file() and credential_files() checks look.
    const fs::path folder = veltrane::home_credentials_folder();
    // The env text is written as given, so each test chooses which of HOST, MNEMONIC, TYPE and
    // OPERATOR exist. The key is always the test support's own private PEM.
    veltrane::testing::write_credential_files(folder, {{".env", env}, {"private_key.pem", veltrane::testing::own_keys().private_pem}});
    // The context's cell is replaced only after both files are written, so operations under test
    // use a cell built from these files and not one the fixture set up earlier.
    context.replace_cell(std::make_shared<veltrane::Cell>(context.client_config()));
}

// A failure with the operation's own {success: false, error} answer.
Json unsuccessful(std::string_view kind, const std::string& text) {
    // The failure's value repeats the text under error with success false, so a test can compare a
    // whole answer at once. For example, unsuccessful(answer_kind::invalid, "key must be a text")
    // carries {success: false, error: "key must be a text"}.
    return failure_answer(kind, text, Json{{"success", false}, {"error", text}});
}

TEST_F(ApiTest, CredentialsComeWithoutTheirQuotes) {
    // Both MNEMONIC and OPERATOR are quoted in the env. The OPERATOR line checks that the quotes
    // inside the value and its trailing space survive in the answer while the enclosing ones do
    // not.
    plain_cell(context, "HOST=cell-host\nMNEMONIC=\"" + mnemonic + "\"\nTYPE=community\nOPERATOR=\"\"Op \"x\" \"\n");
    EXPECT_EQ(call("get_cell_credentials"), ok_answer(Json{{"mnemonic", mnemonic},
                                                           {"host", "cell-host"},
                                                           {"cell_type", "community"},
                                                           {"operator", "Op \"x\" "}}));
    // The mnemonic may appear in the answer but in no log record.
    EXPECT_EQ(log.text().find(mnemonic), std::string::npos);

    // With no cell and neither credential file, the operation still succeeds and answers four
    // empty texts instead of failing.
    context.replace_cell(nullptr);
    fs::remove(file(".env"));
    fs::remove(file("private_key.pem"));
    EXPECT_EQ(call("get_cell_credentials"),
              ok_answer(Json{{"mnemonic", ""}, {"host", ""}, {"cell_type", ""}, {"operator", ""}}));
}

TEST_F(ApiTest, TestPageIsRenderedWhenItsTemplateIsThere) {
    // Before the template exists, the call fails with kind internal, and the logged line ends with
    // the same text the answer carries.
    const Json missing = call("load_test_html");
    EXPECT_EQ(missing["ok"], false);
    EXPECT_EQ(missing["error"]["kind"], "internal");
    EXPECT_TRUE(log.contains("ERROR - Error loading test HTML: " + missing["error"]["text"].get<std::string>()));

    // The page is read from the fixture's templates folder under this file name.
    write_file(templates.path() / "test_html_sdk.html", "<!doctype html><html><head></head><body>sdk</body></html>");
    const Json found = answer_value(call("load_test_html"));
    ASSERT_TRUE(found.contains("html")) << found;
    // Only the body is searched, so whatever the rendering adds elsewhere in the page does not
    // affect the check.
    EXPECT_NE(found["html"].get<std::string>().find("<body>sdk</body>"), std::string::npos);
}

// A refused or lost request is answered with its failure and leaves the page as it is; a
// confirmed one shows home. The vault files stay either way.
TEST_F(ApiTest, DeleteShowsHomeOnlyWhenTheNetworkConfirmsAndKeepsTheVault) {
    // The cell comes from an unlocked vault, not from plain files, so the test can check
    // afterwards that the encrypted files survive.
    locked_vault();
    ASSERT_EQ(answer_value(call("unlock_vault", "right"))["status"], "success");
    const auto cell = context.cell();
    // The page count taken here lets the loop show that a refused or lost deletion opens no page.
    const std::size_t pages_before = window->pages().size();
    const Json refused = failure_answer(answer_kind::failed, "the network did not confirm the deletion");
    // A reply with status false and a dropped connection both map to the same failed answer with
    // one fixed text and one logged line.
    for (const Reply& reply : {Reply::json(Json{{"status", false}}), Reply::dropped()}) {
        server.route("/api/delete_cell", reply);
        EXPECT_EQ(call("delete_cell"), refused);
        EXPECT_EQ(window->pages().size(), pages_before);
        EXPECT_TRUE(log.contains("ERROR - Error deleting cell: the network did not confirm the deletion"));
    }
    // Only this reply, with status as the text "True", confirms the deletion.
    server.route("/api/delete_cell", Reply::json(Json{{"status", "True"}}));
    EXPECT_EQ(call("delete_cell"), ok_answer(nullptr));
    EXPECT_EQ(window->last_page(), "home");
    // A confirmed deletion keeps the encrypted vault, keeps the same cell object in the context
    // and leaves no decrypted folder behind.
    EXPECT_TRUE(CredentialVault().is_encrypted());
    EXPECT_EQ(context.cell(), cell);
    EXPECT_TRUE(decrypted_folders().empty());
    const auto sent = server.requests("/api/delete_cell");
    ASSERT_GE(sent.size(), 3u);  // a connection dropped without reply is tried once more
    // The first request is a DELETE whose JSON body names the host from the cell's credentials.
    EXPECT_EQ(sent[0].method, "DELETE");
    EXPECT_EQ(Json::parse(sent[0].body)["host"], "cell-host");
}

TEST_F(ApiTest, DeleteConfirmedRemovesThePlainFiles) {
    // Here the cell comes from connect_cell with the mnemonic, which leaves plain files instead of
    // a vault. A confirmed deletion then removes both plain files.
    network_registers("cell-host");
    ASSERT_EQ(answer_value(call("connect_cell", mnemonic))["status"], "success");
    server.route("/api/delete_cell", Reply::json(Json{{"status", "True"}}));
    EXPECT_EQ(call("delete_cell"), ok_answer(nullptr));
    EXPECT_FALSE(fs::exists(file(".env")));
    EXPECT_FALSE(fs::exists(file("private_key.pem")));
    EXPECT_EQ(window->last_page(), "home");
}

TEST_F(ApiTest, DeleteWithoutAWindowIsLogged) {
    // Without a window, the expected answer is the internal "no window" failure, even though a
    // confirming reply is routed last.
    context.set_window(nullptr);
    plain_cell(context, "HOST=cell-host\n");
    server.route("/api/delete_cell", Reply::json(Json{{"status", false}}));
    server.route("/api/delete_cell", Reply::json(Json{{"status", "True"}}));
    EXPECT_EQ(call("delete_cell"), failure_answer(answer_kind::internal, "no window"));
    EXPECT_TRUE(log.contains("ERROR - Error deleting cell: no window"));
}

TEST_F(ApiTest, DisconnectOfAnUnlockedCellLeavesNothing) {
    locked_vault();
    ASSERT_EQ(answer_value(call("unlock_vault", "right"))["status"], "success");
    call("unlock_vault", "wrong");  // a record to remove
    // A cells.json beside the credentials is also expected to be gone after the disconnect.
    write_file(file("cells.json"), "[]");

    EXPECT_EQ(call("disconnect_cell"), ok_answer(nullptr));

    // After the disconnect, no credential file, no decrypted folder and no cell remain.
    EXPECT_TRUE(credential_files().empty());
    EXPECT_TRUE(decrypted_folders().empty());
    EXPECT_FALSE(context.cell());
    EXPECT_EQ(window->last_page(), "home");
    // The next start finds nothing to unlock or load.
    EXPECT_FALSE(CredentialVault().has_credentials());
    // Disconnecting is local: no request reaches the server's disconnect route.
    EXPECT_TRUE(server.requests("/api/disconnect_cell").empty());
}

// A page that cannot be loaded ends the operation there; what came before stays done.
TEST_F(ApiTest, DisconnectWithoutAWindowStopsAtThePage) {
    locked_vault();
    ASSERT_EQ(answer_value(call("unlock_vault", "right"))["status"], "success");
    // The window is removed only after unlocking, so the failure comes at the page step. The vault
    // removal and the cleared cell that come before it are still observed.
    context.set_window(nullptr);
    EXPECT_EQ(call("disconnect_cell"), failure_answer(answer_kind::internal, "no window"));
    EXPECT_TRUE(log.contains("ERROR - Error disconnecting cell: no window"));
    EXPECT_FALSE(CredentialVault().has_credentials());
    EXPECT_FALSE(context.cell());
}

TEST_F(ApiTest, DisconnectOfACellWithoutHostStillRemovesTheVault) {
    locked_vault();
    write_file(file("nodes.json"), "{}");
    write_file(file("cells.json"), "{}");
    plain_cell(context, "TYPE=community\n");
    // The env has no HOST line, yet the disconnect succeeds and opens home.
    EXPECT_EQ(call("disconnect_cell"), ok_answer(nullptr));
    // Only these four names remain in the credentials folder: the plain files from plain_cell and
    // the two JSON files written above.
    EXPECT_EQ(credential_files(), (std::vector<std::string>{".env", "cells.json", "nodes.json", "private_key.pem"}));
    EXPECT_FALSE(context.cell());
    EXPECT_EQ(window->last_page(), "home");
}

TEST_F(ApiTest, SubCellIsCreatedAndItsMnemonicGoesToThePageOnly) {
    plain_cell(context, "HOST=boss-host\n");

    server.route("/api/create_sub_cell", Reply::json(Json{{"host", "sub-host"}}));
    // The answer's cell_id is the host the server returned for the new sub cell.
    const Json created = answer_value(call("add_sub_cell", "Alice"));
    EXPECT_EQ(created["success"], true);
    EXPECT_EQ(created["cell_id"], "sub-host");
    const std::string words = created["mnemonic"];
    EXPECT_EQ(std::count(words.begin(), words.end(), ' '), 11);
    EXPECT_EQ(words.find('"'), std::string::npos);
    const auto sent = server.requests("/api/create_sub_cell");
    ASSERT_EQ(sent.size(), 1u);
    // The name passed to add_sub_cell goes out as employee_name in the request body.
    EXPECT_EQ(Json::parse(sent[0].body)["employee_name"], "Alice");
    EXPECT_EQ(log.text().find(words), std::string::npos);

    server.route("/api/create_sub_cell", Reply::json(Json{{"other", 1}}));
    // A reply without host still succeeds, but with cell_id false.
    EXPECT_EQ(answer_value(call("add_sub_cell", "Bob"))["cell_id"], false);

    // A dropped connection and an empty object both fail with a kind other than internal. Each
    // answer's value is the {success: false, error} pair with the same text, which is also logged.
    for (const Reply& reply : {Reply::dropped(), Reply::json(Json::object())}) {
        server.route("/api/create_sub_cell", reply);
        const Json failed = call("add_sub_cell", "Carol");
        ASSERT_TRUE(failed["error"]["text"].is_string()) << failed;
        const std::string text = failed["error"]["text"];
        EXPECT_EQ(failed, unsuccessful(failed["error"]["kind"].get<std::string>(), text));
        EXPECT_NE(failed["error"]["kind"], "internal") << failed;
        EXPECT_TRUE(log.contains("ERROR - Error adding sub cell: " + text));
    }
}

TEST_F(ApiTest, SubCellDeletionAnswersSuccessWhateverTheNetworkSays) {
    plain_cell(context, "HOST=boss-host\n");
    // Every reply, including status false and a dropped connection, gets the same success answer.
    for (const Reply& reply : {Reply::json(Json{{"status", "True"}}), Reply::json(Json{{"status", false}}), Reply::dropped()}) {
        server.route("/api/delete_sub_cell", reply);
        EXPECT_EQ(call("delete_sub_cell", "sub-host"), ok_answer(Json{{"success", true}}));
    }
    // At least one of these deletions logs its result as null.
    EXPECT_TRUE(log.contains("INFO - Sub cell sub-host deletion result: null"));
    const auto sent = server.requests("/api/delete_sub_cell");
    ASSERT_GE(sent.size(), 3u);  // a connection dropped without reply is tried once more
    // The body names the sub cell under member_cell.
    EXPECT_EQ(Json::parse(sent[0].body)["member_cell"], "sub-host");

    // A number as the id is refused as invalid with its reason, and the log writes the id as
    // <number>.
    EXPECT_EQ(call("delete_sub_cell", 7), unsuccessful(answer_kind::invalid, "cell_id must be a text"));
    EXPECT_TRUE(log.contains("ERROR - Error deleting sub cell <number>: cell_id must be a text"));
}

TEST_F(ApiTest, DnsVerificationReloadsSettingsOrSaysWhy) {
    // The host has the form domain::cell, and the verification sends only the part before the
    // separator.
    plain_cell(context, "HOST=acme::cell\nTYPE=business\n");
    // The settings page shows these two status replies, so after a success it reads dns=True
    // legal=False.
    server.route("/api/check_dns_status", Reply::json(Json{{"status", "True"}}));
    server.route("/api/check_legal_status", Reply::json(Json{{"status", "False"}}));

    server.route("/api/verify_ownership", Reply::json(Json{{"status", "True"}}));
    EXPECT_EQ(call("verify_ownership", "challenge"), ok_answer(nullptr));
    EXPECT_EQ(window->last_page(), "settings host=acme::cell dns=True legal=False");
    EXPECT_EQ(Json::parse(server.requests("/api/verify_ownership")[0].body)["domain"], "acme");

    const std::string dns_failed = "DNS validation failed. Please check your DNS records and try again.";
    const Json failed = failure_answer(answer_kind::failed, dns_failed, Json{{"status", "failed"}, {"message", dns_failed}});
    // A status given as JSON true instead of the text "True" fails, as does a dropped connection.
    // Both carry status failed and the fixed DNS message.
    for (const Reply& reply : {Reply::json(Json{{"status", true}}), Reply::dropped()}) {
        server.route("/api/verify_ownership", reply);
        EXPECT_EQ(call("verify_ownership", "challenge"), failed);
    }
    EXPECT_TRUE(log.contains("WARNING - Cell validation failed - Result: failed"));
    // Only the first, successful verification opened a page; the two failures opened none.
    EXPECT_EQ(window->pages().size(), 1u);

    // A non-text challenge is invalid. The answer's message puts "An error occurred: " before the
    // reason, while the log has the bare reason.
    const std::string error = "An error occurred: challenge_value must be a text";
    EXPECT_EQ(call("verify_ownership", Json::array()),
              failure_answer(answer_kind::invalid, error, Json{{"status", "error"}, {"message", error}}));
    EXPECT_TRUE(log.contains("ERROR - Error validating cell: challenge_value must be a text"));
}

TEST_F(ApiTest, LegalVerificationReloadsSettingsOrSaysWhy) {
    plain_cell(context, "HOST=acme::cell\nTYPE=business\n");
    server.route("/api/approve_business_request", Reply::json(Json{{"success", "True"}}));
    const Json legal{{"company_name", "Acme"}, {"registration_number", "HRB 1"}, {"country", "DE"}, {"address", "Main St"}};
    EXPECT_EQ(call("verify_legal_entity", legal), ok_answer(Json{{"status", "success"}}));
    EXPECT_TRUE(window->last_page().starts_with("settings host=acme::cell"));
    // The request renames the fields, with the keys exactly as checked below. Without vat_id,
    // tax_number is sent as "no_tax".
    const Json sent = Json::parse(server.requests("/api/approve_business_request")[0].body);
    EXPECT_EQ(sent["business_name"], "Acme");
    EXPECT_EQ(sent["registartion_number"], "HRB 1");
    EXPECT_EQ(sent["registartion_country"], "DE");
    EXPECT_EQ(sent["business_address"], "Main St");
    EXPECT_EQ(sent["tax_number"], "no_tax");
    // As in ownership verification, the domain is the host part before "::".
    EXPECT_EQ(sent["domain"], "acme");

    Json with_vat = legal;
    with_vat["vat_id"] = "DE123";
    call("verify_legal_entity", with_vat);
    // When vat_id is given, it is sent as tax_number instead of the default.
    EXPECT_EQ(Json::parse(server.requests("/api/approve_business_request")[1].body)["tax_number"], "DE123");

    // A success of "False" gives a failed answer with the fixed legal message and a WARNING
    // record.
    server.route("/api/approve_business_request", Reply::json(Json{{"success", "False"}}));
    const std::string legal_failed = "Legal entity verification failed. Please check your information and try again.";
    EXPECT_EQ(call("verify_legal_entity", legal),
              failure_answer(answer_kind::failed, legal_failed, Json{{"status", "failed"}, {"message", legal_failed}}));
    EXPECT_TRUE(log.contains("WARNING - Legal entity validation failed - Result: failed"));

    // A non-object argument is invalid. The value has status error and the message with the "An
    // error occurred: " prefix, while the log carries only the reason.
    const Json error = call("verify_legal_entity", "not an object");
    EXPECT_EQ(error["error"]["kind"], "invalid");
    EXPECT_EQ(error["value"]["status"], "error");
    EXPECT_EQ(error["value"]["message"], "An error occurred: legal_data must be an object");
    EXPECT_TRUE(log.contains("ERROR - Error verifying legal entity: legal_data must be an object"));
}

// The body of a page's HTML, as FakeWindow::last_page gives it: a page's nonce lies outside it.
std::string page_body(const std::string& html) {
    // If either tag is missing, the whole HTML is returned unchanged.
    const auto start = html.find("<body>");
    const auto end = html.find("</body>");
    if (start == std::string::npos || end == std::string::npos) return html;
    // 6 is the length of "<body>", so the slice starts just after the opening tag and stops before
    // "</body>".
    return html.substr(start + 6, end - start - 6);
}

// Every operation that shows a page shows what the page opener renders for it, from the state
// the operation leaves.
TEST_F(ApiTest, EveryPageComesFromThePageOpener) {
    server.route("/api/check_dns_status", Reply::json(Json{{"status", "True"}}));
    server.route("/api/check_legal_status", Reply::json(Json{{"status", "False"}}));
    server.route("/api/verify_ownership", Reply::json(Json{{"status", "True"}}));
    server.route("/api/approve_business_request", Reply::json(Json{{"success", "True"}}));
    server.route("/api/delete_cell", Reply::json(Json{{"status", "True"}}));
    // business writes plain credentials for a business cell with an operator. connected goes
    // through connect_cell, whose answer asks for a password.
    const auto business = [&] { plain_cell(context, "HOST=acme::cell\nTYPE=business\nOPERATOR=Acme\n"); };
    const auto connected = [&] {
        network_registers("cell-host");
        ASSERT_EQ(call("connect_cell", mnemonic), ok_answer(Json{{"status", "success"}, {"show_password_modal", true}}));
    };
    // before sets up the state an operation needs. Cases run in order on one fixture, so each sees
    // what the earlier ones left.
    struct Case {
        const char* operation;
        Json args;
        Page page;
        std::function<void()> before;
    };
    // Order matters. unlock_vault has no setup of its own and relies on the vault that
    // set_vault_password made just before. reset_to_mnemonic then runs on whatever that left.
    const Case cases[] = {
        {"move_to_home", Json::array(), Page::home, [] {}},
        {"move_to_tx", Json::array(), Page::tx, business},
        {"move_to_settings", Json::array(), Page::settings, business},
        {"verify_ownership", Json::array({"challenge"}), Page::settings, business},
        {"verify_legal_entity", Json::array({Json{{"company_name", "Acme"}}}), Page::settings, business},
        {"delete_cell", Json::array(), Page::home, business},
        {"set_vault_password", Json::array({"right"}), Page::tx, connected},
        {"unlock_vault", Json::array({"right"}), Page::tx, [] {}},
        {"reset_to_mnemonic", Json::array(), Page::home, [] {}},
        {"disconnect_cell", Json::array(), Page::home, connected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        c.before();
        const std::size_t pages = window->pages().size();
        // Each operation goes through the bridge, must answer ok, and must open exactly one page.
        EXPECT_EQ(call_bridge(bridge, c.operation, c.args)["ok"], true);
        ASSERT_EQ(window->pages().size(), pages + 1);
        // The expected page is rendered on the context's loop from the state the operation just
        // left, with the two time limits given to run.
        const std::string opened = context.loop().run<std::string>([&] { return render_page(c.page, context); },
                                                                   std::chrono::seconds(30), std::chrono::seconds(5));
        // The window records only the body, so the rendered HTML is cut the same way before the
        // comparison.
        EXPECT_EQ(window->last_page(), page_body(opened));
    }
}

// A page that cannot be had fails the navigation with its reason, and the page stays.
TEST_F(ApiTest, NavigationToACellThatCannotBeReadFails) {
    fs::remove_all(home.credentials());
    // A plain file where the credentials folder belongs makes reading the cell fail for both
    // navigations.
    write_file(home.credentials(), "a file where the credentials folder belongs");
    // Each navigation answers internal with a non-empty reason, and its log line is the given
    // prefix followed by that reason.
    for (const auto& [operation, line] : {std::pair{"move_to_tx", "ERROR - Error navigating to TX: "},
                                          std::pair{"move_to_settings", "ERROR - Error navigating to Settings: "}}) {
        const Json answer = call(operation);
        EXPECT_EQ(answer["ok"], false) << answer;
        EXPECT_EQ(answer["error"]["kind"], "internal") << answer;
        const std::string text = answer["error"]["text"];
        EXPECT_FALSE(text.empty());
        EXPECT_TRUE(log.contains(line + text)) << log.text();
    }
    // Neither failed navigation opened a page.
    EXPECT_TRUE(window->pages().empty());
}

// A call past its time is answered "timeout"; the operation runs on, and the page it opens
// still comes.
TEST_F(ApiTest, AVerificationPastTheCallsTimeIsATimeout) {
    plain_cell(context, "HOST=acme::cell\nTYPE=community\n");
    Timeouts short_calls = context.timeouts();
    // The operation limit is 300 ms while the server waits 2 s before it replies, so the call
    // answers with a timeout first.
    short_calls.operation_timeout = std::chrono::milliseconds(300);
    context.set_timeouts(short_calls);
    server.route("/api/verify_ownership", Reply::json(Json{{"status", "True"}}).delayed(std::chrono::seconds(2)));
    EXPECT_EQ(call("verify_ownership", "challenge"), failure_answer(answer_kind::timeout, "Operation timed out"));
    // When the timeout answer comes back, no page has opened yet.
    EXPECT_TRUE(window->pages().empty());
    // The operation finishes afterwards and opens settings, here with empty dns and legal values.
    // The test waits up to 20 s for that page.
    EXPECT_TRUE(eventually([&] { return window->last_page() == "settings host=acme::cell dns= legal="; },
                           std::chrono::seconds(20)))
        << window->last_page();
}

// Desktop preferences: the defaults until the user chooses, each choice kept in the user's
// config folder, owner-only, and read back by the next run.
TEST_F(ApiTest, PreferencesAreKeptInTheUsersConfigFolder) {
    const fs::path settings = home.config() / "brisklore" / "settings.json";
    EXPECT_EQ(default_preferences_path(), settings);
    const Json success = ok_answer(Json{{"success", true}});
    EXPECT_EQ(call("get_preferences"),
              ok_answer(Json{{"success", true}, {"notification_content", "sender_and_text"}, {"auto_lock", "15"}}));
    EXPECT_FALSE(fs::exists(settings));

    EXPECT_EQ(call("set_preference", "notification_content", "sender_only"), success);
    EXPECT_EQ(call("set_preference", "auto_lock", "never"), success);
    // The settings file is created with mode 0600, readable and writable by its owner only.
    EXPECT_EQ(veltrane::testing::mode_of(settings), 0600u);
    EXPECT_EQ(call("get_preferences"),
              ok_answer(Json{{"success", true}, {"notification_content", "sender_only"}, {"auto_lock", "never"}}));

    PreferencesStore next_run;
    // A new store reads the file back, and the "never" auto lock is held as std::nullopt instead
    // of a duration.
    EXPECT_EQ(next_run.get(), (Preferences{NotificationContent::sender_only, std::nullopt}));
    for (const char* minutes : {"1", "5", "15", "60"}) {
        EXPECT_EQ(call("set_preference", "auto_lock", minutes), success);
        // Each accepted text is read back by a fresh store as that many minutes; for example, "60"
        // becomes std::chrono::minutes(60).
        EXPECT_EQ(PreferencesStore().get().auto_lock, std::chrono::minutes(std::stoi(minutes)));
    }
    EXPECT_EQ(call("set_preference", "notification_content", "nothing"), success);
    EXPECT_EQ(PreferencesStore().get().notification_content, NotificationContent::nothing);
    // None of these writes or reads logged a warning.
    EXPECT_TRUE(log.records_starting("WARNING").empty());
}

TEST_F(ApiTest, PreferencesFileFollowsTheConfigFolderOfTheEnvironment) {
    struct Case {
        std::optional<std::string> config_home;
        fs::path expected;
    };
    // XDG_CONFIG_HOME is followed only when it is an absolute path. If it is unset, empty or
    // relative, the file goes under .config in the home.
    const Case cases[] = {
        {std::nullopt, home.path() / ".config/brisklore/settings.json"},
        {"", home.path() / ".config/brisklore/settings.json"},
        {"relative/config", home.path() / ".config/brisklore/settings.json"},
        {(tmp.path() / "cfg").string(), tmp.path() / "cfg/brisklore/settings.json"},
    };
    for (const Case& c : cases) {
        veltrane::testing::ScopedEnv config("XDG_CONFIG_HOME", c.config_home);
        EXPECT_EQ(default_preferences_path(), c.expected) << c.config_home.value_or("<unset>");
    }
}

// A choice that is none of the known ones, or an unknown key, is refused with its reason and
// changes nothing.
TEST_F(ApiTest, PreferenceChoicesOutsideTheListAreRefused) {
    // A first valid choice makes the file exist, so each refusal below can be checked against its
    // exact bytes.
    ASSERT_EQ(call("set_preference", "auto_lock", "5"), ok_answer(Json{{"success", true}}));
    const fs::path settings = home.config() / "brisklore" / "settings.json";
    const std::string kept = veltrane::testing::read_file(settings);
    struct Case {
        Json key, value;
        std::string error;
    };
    // Each case is a value outside the list, a non-text value, an unknown key or a null key, and
    // each must fail as invalid with its own reason.
    const Case cases[] = {
        {"auto_lock", "7", "unknown automatic lock: 7"},
        {"auto_lock", 5, "value must be a text"},
        {"notification_content", "everything", "unknown notification content: everything"},
        {"theme", "dark", "unknown preference: theme"},
        {nullptr, "5", "key must be a text"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call("set_preference", c.key, c.value), unsuccessful(answer_kind::invalid, c.error));
        EXPECT_TRUE(log.contains("ERROR - Error setting preference: " + c.error));
    }
    // The file is byte for byte as before, and the earlier choice of "5" is still what
    // get_preferences answers.
    EXPECT_EQ(veltrane::testing::read_file(settings), kept);
    EXPECT_EQ(answer_value(call("get_preferences"))["auto_lock"], "5");
}

// A settings file that cannot be taken gives the defaults and one WARNING however often it is
// asked; a member that holds no known choice keeps its default and spoils nothing else.
TEST_F(ApiTest, BrokenSettingsFileGivesTheDefaultsWithOneWarning) {
    const fs::path settings = home.config() / "brisklore" / "settings.json";
    struct Case {
        const char* name;
        std::string content;
        const char* warning;  // empty: none
    };
    // The warning cases are a truncated document, a non-object, nesting 10000 levels deep, and a
    // pad of max_file_size bytes that pushes the file past the limit. The last case holds only
    // unknown values and stays silent.
    const Case cases[] = {
        {"not JSON", "{\"auto_lock\": ", "is not JSON"},
        {"an array", "[\"auto_lock\", \"5\"]", "is not a JSON object"},
        {"deep", std::string(10000, '[') + std::string(10000, ']'), "is not JSON"},
        {"too large", "{\"auto_lock\": \"5\", \"pad\": \"" + std::string(PreferencesStore::max_file_size, 'x') + "\"}",
         "is too large"},
        {"unknown choices", R"({"notification_content": "all", "auto_lock": 7, "later": {"x": 1}})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        veltrane::testing::write_file(settings, c.content);
        veltrane::testing::LogCapture case_log{"brisklore"};
        PreferencesStore store;
        // get is called twice on one store, yet a case with a warning still expects exactly one
        // WARNING record.
        EXPECT_EQ(store.get(), Preferences{});
        EXPECT_EQ(store.get(), Preferences{});
        const auto warnings = case_log.records_starting("WARNING");
        if (*c.warning == '\0') {
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            // The warning names the full path and the reason, then says that the default settings
            // apply.
            EXPECT_EQ(warnings[0], "WARNING - The settings file " + settings.string() + " " + c.warning +
                                       "; the default settings apply");
        }
    }
    // A folder where the file should be is unreadable, and a choice made then is refused
    // without losing the choices in memory.
    fs::remove(settings);
    // A folder at the settings path gives one warning on reading. set then throws
    // fs::filesystem_error, and get still answers the defaults afterwards.
    fs::create_directories(settings / "inside");
    veltrane::testing::LogCapture folder_log{"brisklore"};
    PreferencesStore store;
    EXPECT_EQ(store.get(), Preferences{});
    EXPECT_EQ(folder_log.records_starting("WARNING").size(), 1u);
    EXPECT_THROW(store.set(Preferences{NotificationContent::nothing, std::nullopt}), fs::filesystem_error);
    EXPECT_EQ(store.get(), Preferences{});
}

// The settings path through a real window: the page reads the credentials, makes a sub cell
// and disconnects; the home page replaces it.
TEST_F(ApiWindowTest, SettingsThroughThePage) {
    locked_vault();
    ASSERT_EQ(answer_value(call("unlock_vault", "right"))["status"], "success");
    server.route("/api/create_sub_cell", Reply::json(Json{{"host", "sub-host"}}));
    // The script reports its results before calling disconnect_cell, since the disconnect replaces
    // the page. Any rejection is reported under the same name as an error text.
    const std::string page = R"HTML(<!doctype html><html><head><script>
(async () => {
  const out = {};
  out.credentials = await bridge.get_cell_credentials();
  out.sub = await bridge.add_sub_cell('Alice');
  await bridge.report('settings', out);
  await bridge.disconnect_cell();
})().catch((e) => bridge.report('settings', { error: String(e) }));
</script></head><body>settings</body></html>)HTML";
    run_real_window(page, [&] {
        const Json out = wait_report("settings");
        // Both answers carry the unlocked cell's mnemonic and host, and the sub cell answer
        // carries the host from the routed reply.
        EXPECT_EQ(answer_value(out["credentials"])["mnemonic"], mnemonic);
        EXPECT_EQ(answer_value(out["credentials"])["host"], "cell-host");
        EXPECT_EQ(answer_value(out["sub"])["success"], true);
        EXPECT_EQ(answer_value(out["sub"])["cell_id"], "sub-host");
        // The disconnect opens home as the one page seen, leaving no credential files, no
        // decrypted folder and no cell.
        wait_pages(1);
        EXPECT_EQ(window->last_page(), "home");
        EXPECT_TRUE(credential_files().empty());
        EXPECT_TRUE(decrypted_folders().empty());
        EXPECT_FALSE(context.cell());
    });
}

}  // namespace
}  // namespace brisklore::testing
