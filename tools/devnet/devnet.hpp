#pragma once
// The local reference network: the HTTPS exchanges of the cell directory, status queries,
// onboarding, administration and transactions, and the secure WebSocket endpoints of live
// sync and streams, over the server core. Sealed payloads are relayed as they came; the
// devnet holds no key that could open them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace veltrane::devnet {

struct DevnetOptions {
    // The data folder (created 0700): certificates, "devnet.db", "mailbox.txt".
    std::filesystem::path data_folder;
    std::string listen_host = "localhost";
    unsigned short port = 8443;  // 0: a free port
    // How far a signed message's time may lie from now.
    std::chrono::seconds time_window{300};
    // How long activate_tx waits for the target's tx_response.
    std::chrono::milliseconds answer_wait{25000};
    // Operations kept per cell while it is not connected.
    std::size_t queue_limit = 1000;
    std::string client_version = "0.1.0";
    // Unix time in seconds; the system clock unless a test sets another.
    std::function<std::int64_t()> clock;
};

// The default data folder: $XDG_DATA_HOME/veltrane-devnet, else ~/.local/share/veltrane-devnet.
std::filesystem::path default_data_folder();

class Devnet {
public:
    // Prepares the data folder, the certificates and the database, and binds the listener.
    // Throws std::runtime_error (or std::system_error) when one of them fails.
    explicit Devnet(DevnetOptions options);
    ~Devnet();
    Devnet(const Devnet&) = delete;
    Devnet& operator=(const Devnet&) = delete;

    unsigned short port() const;
    const std::filesystem::path& ca_file() const;

    // Serves on the calling thread until stop(), then returns once every connection is gone.
    void run();
    // From any thread.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> _impl;
};

}  // namespace veltrane::devnet
