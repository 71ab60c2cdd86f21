/*
 * Implements the tool's shared helpers: a client configuration built from the parsed options, an
 * argument-count check, readers for standard input and files, and JSON output. The JSON readers
 * and read_secret_line all go through read_stdin, which consumes standard input to its end.
 */
#include "tools/cli.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace veltrane::cli {

ClientConfig Context::config() const {
    ClientConfig cfg;
    cfg.credentials_path = options.credentials;
    // When the network option is given it sets both the current and the default network; otherwise
    // both keep ClientConfig's own values.
    if (options.network) {
        cfg.network = *options.network;
        cfg.default_network = *options.network;
    }
    return cfg;
}

void Context::expect_args(std::size_t min, std::size_t max) const {
    if (args.size() < min) throw UsageError("missing argument");
    // args[max] is the first surplus argument, so with max 1 and args {a, b} the message names b.
    if (args.size() > max) throw UsageError("unexpected argument " + args[max]);
}

std::string read_stdin() {
    std::ostringstream buf;
    buf << std::cin.rdbuf();
    return buf.str();
}

std::string read_secret_line() {
    std::string text = read_stdin();
    // Only one line ending is stripped: "words\r\n" becomes "words", while "words\n\n" keeps one
    // line feed.
    if (text.ends_with('\n')) {
        text.pop_back();
        if (text.ends_with('\r')) text.pop_back();
    }
    return text;
}

Json read_json_stdin() {
    try {
        return Json::parse(read_stdin());
    } catch (const Json::parse_error& e) {
        // Rethrown as a plain runtime_error rather than a UsageError, with the parser's own
        // message appended.
        throw std::runtime_error(std::string("standard input is not JSON: ") + e.what());
    }
}

Json read_json_object_stdin() {
    Json value = read_json_stdin();
    if (!value.is_object()) throw std::runtime_error("standard input is not a JSON object");
    return value;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // Binary mode lets bytes such as carriage returns pass through unchanged; the
    // default-constructed iterator marks end of file.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void print_json(const Json& value) {
    std::cout << to_json_text(value) << "\n" << std::flush;
}

}  // namespace veltrane::cli
