#pragma once
// The devnet's own certificate authority and its server certificate, made with OpenSSL in the
// data folder at first start and reused afterwards. The server certificate is issued again
// when it has expired or does not name the host being listened on.

#include <filesystem>
#include <string>

namespace veltrane::devnet {

struct ServerIdentity {
    std::filesystem::path ca_file;  // the CA certificate that clients are to trust
    std::string cert_pem;           // server certificate, then the CA certificate
    std::string key_pem;
};

// Files in `folder`: "ca.pem", "ca-key.pem" (0600), "server.pem", "server-key.pem" (0600).
// The server certificate names localhost, 127.0.0.1, ::1 and `listen_host`. Throws
// std::runtime_error.
ServerIdentity ensure_certificates(const std::filesystem::path& folder, const std::string& listen_host);

}  // namespace veltrane::devnet
