// ECDSA P-256 / SHA-256 signatures as the wire carries them: DER in standard base64.

#include "veltrane/crypto/signature.hpp"

#include "veltrane/base64.hpp"
#include "veltrane/errors.hpp"

#include <stdexcept>

namespace veltrane {

std::string ecdsa_sign_base64(const PKey& private_key, std::string_view message) {
    if (!private_key) throw std::runtime_error("no private key");
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // EVP_DigestSign is called twice: first with no buffer, to learn the largest possible
    // signature length, then to write the signature.
    std::size_t len = 0;
    if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, private_key.get(), nullptr) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        throw std::runtime_error(openssl_error_text());
    }
    std::string der(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        throw std::runtime_error(openssl_error_text());
    }
    // A DER ECDSA signature's length depends on the values of r and s, so the written length can
    // be shorter than the first call's and the text is trimmed.
    der.resize(len);
    return base64_encode(der);
}

bool ecdsa_verify_base64(const PKey& public_key, std::string_view message, std::string_view signature) {
    std::string der;
    try {
        der = base64_decode(signature);
    } catch (const DecodeError&) {
        // Text that is not base64 counts as a signature that does not verify, not as an error.
        return false;
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    const bool ok =
        ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, public_key.get(), nullptr) == 1 &&
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    // Empties the thread's OpenSSL error queue after a failed verify, so its entries are not
    // reported as the cause of some later, unrelated failure.
    openssl_error_text();
    return ok;
}

}  // namespace veltrane
