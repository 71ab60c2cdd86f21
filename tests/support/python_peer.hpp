#pragma once
// Runs the independent Python peer (tests/interop/peer.py) on a batch of tasks.

#include "tests/support/test_paths.hpp"
#include "veltrane/base64.hpp"
#include "veltrane/json_text.hpp"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace veltrane::testing {

inline Json run_python_peer(const Json& tasks) {
    char in_path[] = "/tmp/veltrane-peer-XXXXXX";
    const int fd = ::mkstemp(in_path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    {
        std::ofstream in(in_path);
        in << to_json_text(tasks);
    }
    const std::string command =
        std::string("/usr/bin/python3 ") + (source_dir() / "tests/interop/peer.py").string() + " < " + in_path;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot start the Python peer");
    std::string out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    const int status = ::pclose(pipe);
    ::unlink(in_path);
    if (status != 0) throw std::runtime_error("the Python peer failed");
    return Json::parse(out);
}

// The peer's envelope of `plaintext`, sealed for the public key.
inline Json sealed_by_peer(const std::string& public_pem, const std::string& plaintext) {
    return run_python_peer(
        Json::array({{{"op", "seal"}, {"public_pem", public_pem}, {"plaintext_b64", base64_encode(plaintext)}}}))[0];
}

// The peer's opening of an envelope with the private key: {"plaintext", "value"}.
inline Json opened_by_peer(const std::string& private_pem, const Json& envelope) {
    return run_python_peer(Json::array({{{"op", "open"}, {"private_pem", private_pem}, {"envelope", envelope}}}))[0];
}

}  // namespace veltrane::testing
