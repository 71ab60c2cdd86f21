// veltrane-devnet: the local reference network for development.
//
//     veltrane-devnet [--listen HOST:PORT] [--data DIR]

#include "tools/devnet/devnet.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace {

// Reads the command-line flags into DevnetOptions, builds a Devnet, prints its address, data
// folder, CA file and mailbox, and serves until SIGINT or SIGTERM. Both signals are blocked before
// the waiter thread exists, so that thread inherits the block and receives them through sigwait
// instead of the process dying; it then calls stop(), run() returns and the thread is joined. Exit
// status is 0 after help or a stop, 2 for a bad argument, and 1 when setup or serving throws.
const char* const usage =
    "usage: veltrane-devnet [--listen HOST:PORT] [--data DIR]\n"
    "  --listen HOST:PORT  address to serve HTTPS and WSS on (default localhost:8443)\n"
    "  --data DIR          data folder (default $XDG_DATA_HOME/veltrane-devnet)\n";

// "host:port" or "[v6]:port".
std::optional<std::pair<std::string, unsigned short>> split_listen(const std::string& text) {
    std::string host;
    std::string port;
    // The bracketed form: "[::1]:8443" yields host "::1" and port "8443"; the port must follow
    // "]:" directly.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // rfind takes the last colon, so "::1:8443" without brackets still splits into host "::1"
        // and port "8443".
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // At most five digits keeps stoul from throwing or overflowing; "99999" passes here and is
    // refused by the range check below, and an empty host such as ":8443" or "[]:1" is refused.
    if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long number = std::stoul(port);
    if (number > 65535) return std::nullopt;
    return std::make_pair(host, static_cast<unsigned short>(number));
}

}  // namespace

int main(int argc, char** argv) {
    veltrane::devnet::DevnetOptions options;
    std::optional<std::filesystem::path> data;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        }
        // A flag given last with no value falls through to the unknown-argument error; a flag
        // given twice keeps its later value.
        if ((arg == "--listen" || arg == "--data") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "--data") {
                data = value;
                continue;
            }
            const auto listen = split_listen(value);
            if (!listen) {
                std::cerr << "veltrane-devnet: --listen wants HOST:PORT, not " << value << "\n";
                return 2;
            }
            options.listen_host = listen->first;
            options.port = listen->second;
            continue;
        }
        std::cerr << "veltrane-devnet: unknown argument " << arg << "\n" << usage;
        return 2;
    }

    // SIGINT and SIGTERM end the service; they are taken by a thread of their own.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        // An explicit --data replaces the default folder.
        options.data_folder = data ? *data : veltrane::devnet::default_data_folder();
        veltrane::devnet::Devnet devnet(options);
        std::cout << "veltrane-devnet listening on https://" << options.listen_host << ":" << devnet.port() << "\n"
                  << "Data folder: " << options.data_folder.string() << "\n"
                  << "CA certificate: " << devnet.ca_file().string() << "\n"
                  << "Trust it for one run of a client: SSL_CERT_FILE=" << devnet.ca_file().string() << "\n"
                  << "E-mail verification codes go to the log and to "
                  << (options.data_folder / "mailbox.txt").string() << std::endl;
        // The signal set is captured by value so the thread waits on exactly the two blocked
        // signals.
        std::thread waiter([&devnet, signals] {
            int received = 0;
            sigwait(&signals, &received);
            devnet.stop();
        });
        devnet.run();
        // run() returns only after stop(), which only the waiter calls.
        waiter.join();
    } catch (const std::exception& e) {
        std::cerr << "veltrane-devnet: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
