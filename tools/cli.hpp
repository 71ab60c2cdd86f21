#pragma once
// The command-line tool's shared pieces: options, command table, input and output helpers.

#include "veltrane/cell/cell.hpp"
#include "veltrane/json_text.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltrane::cli {

// A wrong call: unknown command or option, missing or extra argument (exit 2).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An operation that gave nothing where a result was needed (exit 1 with this reason).
class NoResult : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    std::optional<std::string> network;
    std::filesystem::path credentials;  // the configured credentials folder
    bool verbose = false;
};

struct Context {
    Options options;
    std::vector<std::string> args;  // the command's own arguments

    // A client configuration with the options applied.
    ClientConfig config() const;

    // Exactly n arguments (between min and max), or a UsageError.
    void expect_args(std::size_t min, std::size_t max) const;
};

// Runs an operation of the library on a fresh io_context and returns its result.
template <class T>
T run(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.run();
    return future.get();
}

// The whole of standard input.
std::string read_stdin();
// Standard input less one trailing line feed (and a carriage return before it).
std::string read_secret_line();
// Standard input parsed as JSON; a UsageError-free runtime_error when it does not parse.
Json read_json_stdin();
// Standard input parsed as a JSON object.
Json read_json_object_stdin();
// The whole of a file.
std::string read_file(const std::string& path);

// One JSON document and a line feed on standard output.
void print_json(const Json& value);

using Command = std::function<int(Context&)>;
using CommandTable = std::map<std::string, Command>;

// Each area of the tool adds its commands here.
void add_identity_commands(CommandTable& table);
void add_directory_commands(CommandTable& table);
void add_exchange_commands(CommandTable& table);
void add_onboarding_commands(CommandTable& table);
void add_vault_commands(CommandTable& table);

}  // namespace veltrane::cli
