/*
 * Makes a certificate authority with a fresh key and self-signed certificate valid 24 hours, and
 * signs server certificates for it, each with a new key, returned as PEM text. trusted() builds
 * one process-wide instance on its first call and points the OpenSSL default trust paths at a
 * temporary folder that holds only its certificate.
 */
#include "tests/support/test_ca.hpp"

#include "veltrane/crypto/certificates.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;

// Turns a failed step into an exception naming it, such as "test CA: mkdtemp failed".
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

}  // namespace

struct TestCa::Impl {
    PKeyPtr key;
    X509Ptr cert;
};

TestCa::TestCa() : _impl(new Impl) {
    _impl->key = new_certificate_key();
    _impl->cert = new_ca_certificate("veltrane test CA", _impl->key.get(), 24h);
    _cert_pem = certificate_pem(_impl->cert.get());
}

TestCa::~TestCa() { delete _impl; }

IssuedCertificate TestCa::issue(const std::vector<std::string>& alt_names) const {
    PKeyPtr key = new_certificate_key();
    X509Ptr cert = issue_server_certificate(_impl->cert.get(), _impl->key.get(), "veltrane test server", key.get(), 24h,
                                            alt_names);
    return {certificate_pem(cert.get()), private_key_pem(key.get())};
}

const TestCa& TestCa::trusted() {
    // Function-local static initialisation runs this lambda once, even with concurrent first
    // calls; later calls get the same CA and leave the environment as it is.
    static const TestCa& ca = [] () -> const TestCa& {
        static TestCa instance;
        // mkdtemp rewrites the trailing XXXXXX in place, so this must be a writable array.
        char dir_template[] = "/tmp/veltrane-test-ca-XXXXXX";
        check(::mkdtemp(dir_template) != nullptr, "mkdtemp");
        const std::filesystem::path dir = dir_template;
        const auto file = dir / "ca.pem";
        std::ofstream(file) << instance.cert_pem();
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
        ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
        // The folder goes when the process ends.
        static const struct Remove {
            std::filesystem::path dir;
            // Runs at normal process exit; errors go into ec, so the destructor never throws.
            ~Remove() {
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            }
        } remove{dir};
        return instance;
    }();
    return ca;
}

}  // namespace veltrane::testing
