#pragma once
// A certificate authority made for one test run, and the server certificates it issues.

#include <filesystem>
#include <string>
#include <vector>

namespace veltrane::testing {

struct IssuedCertificate {
    std::string cert_pem;
    std::string key_pem;
};

class TestCa {
public:
    // A new P-256 CA, self-signed, valid for a day.
    TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;
    ~TestCa();

    const std::string& cert_pem() const { return _cert_pem; }

    // A server certificate for the subjectAltName entries, such as "IP:127.0.0.1" and
    // "DNS:localhost".
    IssuedCertificate issue(const std::vector<std::string>& alt_names) const;

    // The run's trusted CA: its certificate is written to a file, and SSL_CERT_FILE points
    // OpenSSL's default verify paths at it (and SSL_CERT_DIR at a folder without
    // certificates), so that clients made from now on trust it and nothing else.
    static const TestCa& trusted();

private:
    struct Impl;
    Impl* _impl;
    std::string _cert_pem;
};

}  // namespace veltrane::testing
