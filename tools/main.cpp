// The veltrane command-line tool.

#include "tools/cli.hpp"
#include "veltrane/console_print.hpp"
#include "veltrane/errors.hpp"
#include "veltrane/logging.hpp"

#include <cstdio>
#include <iostream>

namespace {

constexpr const char* usage_text =
    "usage: veltrane [--network HOST] [--credentials DIR] [-v] COMMAND [ARGS...]\n"
    "commands: mnemonic derive auth seal open dns-challenge cells agents tools status tx reply\n"
    "          stream sync connect create-community send-verification verify-email sub-cell\n"
    "          verify-ownership approve-business disconnect delete vault\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace veltrane;
    using namespace veltrane::cli;

    // Results own standard output; the library's diagnostic prints join the log on stderr.
    set_print_sink([](std::string_view text) {
        // Library prints go to stderr with a newline added, leaving stdout for command results.
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fputc('\n', stderr);
    });

    CommandTable table;
    add_identity_commands(table);
    add_directory_commands(table);
    add_exchange_commands(table);
    add_onboarding_commands(table);
    add_vault_commands(table);

    Context ctx;
    // The default is set before parsing so that --credentials can replace it.
    ctx.options.credentials = home_credentials_folder();
    int i = 1;
    try {
        // Global options must come before the command. The first argument not starting with '-'
        // stops the loop with `i` on the command name. For example, "veltrane -v cells list" stops
        // at i = 2 ("cells") and leaves args ["list"].
        for (; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--help" || arg == "-h") {
                std::cout << usage_text;
                return 0;
            } else if (arg == "--version") {
                std::cout << "veltrane " << VELTRANE_VERSION << "\n";
                return 0;
            } else if (arg == "-v") {
                ctx.options.verbose = true;
            } else if (arg == "--network" || arg == "--credentials") {
                // The option's value is the next argument, which the loop then skips.
                if (i + 1 >= argc) throw UsageError(arg + " needs a value");
                const std::string value = argv[++i];
                if (arg == "--network") {
                    ctx.options.network = value;
                } else {
                    ctx.options.credentials = value;
                }
            } else if (arg.starts_with("-")) {
                throw UsageError("unknown option " + arg);
            } else {
                break;
            }
        }
        if (i >= argc) throw UsageError("no command given");
        const std::string name = argv[i];
        const auto command = table.find(name);
        if (command == table.end()) throw UsageError("unknown command " + name);
        ctx.args.assign(argv + i + 1, argv + argc);

        // The log level is set only after parsing, so -v takes effect wherever it appears among
        // the options.
        set_stderr_level(ctx.options.verbose ? spdlog::level::debug : spdlog::level::info);
        return command->second(ctx);
    } catch (const UsageError& e) {
        std::cerr << "veltrane: " << e.what() << "\n" << usage_text;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "veltrane: " << e.what() << "\n";
        return 1;
    }
}
