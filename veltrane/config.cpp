#include "veltrane/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#ifndef VELTRANE_DEFAULT_NETWORK
#define VELTRANE_DEFAULT_NETWORK "localhost:8443"
#endif

namespace veltrane {

std::string build_network_host() {
    return VELTRANE_DEFAULT_NETWORK;
}

namespace {

// The account's home folder from the password database, by the reentrant call: this runs on
// bridge threads and the loop thread at once, and getpwuid's static result is shared.
std::string home_of_account() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr) return {};
    return found->pw_dir;
}

}  // namespace

std::filesystem::path home_credentials_folder() {
    // Read on every call rather than cached, so that a program (or a test) that points
    // HOME elsewhere gets that folder consistently.
    const char* home = std::getenv("HOME");
    std::filesystem::path base;
    if (home != nullptr && *home != '\0') {
        base = home;
    } else if (const auto account_home = home_of_account(); !account_home.empty()) {
        base = account_home;
    } else {
        base = ".";
    }
    return base / ".veltrane";
}

std::filesystem::path user_data_folder(const std::string& program) {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && *xdg == '/') return std::filesystem::path(xdg) / program;
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') throw std::runtime_error("neither XDG_DATA_HOME nor HOME is set");
    return std::filesystem::path(home) / ".local" / "share" / program;
}

}  // namespace veltrane
