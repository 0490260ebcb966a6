#include "qvx/crypto/private_key.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

namespace tarnwick::qvx {

namespace {

using Bio = std::unique_ptr<BIO, FreeWith<BIO_free_all>>;

struct PassphraseRequest {
    const PassphraseSource& source;
    bool asked = false;
    bool answered = false;
};

int providePassphrase(char* buffer, int size, int /*forWriting*/, void* data) {
    auto& request = *static_cast<PassphraseRequest*>(data);
    if (request.asked) return -1;
    request.asked = true;
    auto passphrase = request.source();
    if (!passphrase) return -1;
    request.answered = true;
    const int length = passphrase->size() <= static_cast<std::size_t>(size) ? static_cast<int>(passphrase->size()) : -1;
    if (length > 0) passphrase->copy(buffer, passphrase->size());
    OPENSSL_cleanse(passphrase->data(), passphrase->size());
    return length;
}

// A file may contain a public part that does not match its private part.
bool partsBelongTogether(EVP_PKEY* key) {
    using CheckContext = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX_free>>;
    const CheckContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    return context && EVP_PKEY_pairwise_check(context.get()) == 1;
}

KeyFault faultOfUnreadableKey(std::string_view pem, const PassphraseRequest& request) {
    if (request.answered) return KeyFault::wrongPassphrase;
    if (request.asked) return KeyFault::noPassphrase;
    if (pem.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string_view::npos) return KeyFault::openSshForm;
    return KeyFault::notAKey;
}

}  // namespace

ParsedKey parsePrivateKey(std::string_view pem, const PassphraseSource& passphrase) {
    if (pem.size() > INT_MAX) return {nullptr, KeyFault::notAKey};
    const Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PassphraseRequest request{passphrase};
    KeyHandle key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, providePassphrase, &request) : nullptr);
    ERR_clear_error();
    if (!key) return {nullptr, faultOfUnreadableKey(pem, request)};
    if (!publicPointOf(key.get())) return {nullptr, KeyFault::notP256};
    if (!partsBelongTogether(key.get())) return {nullptr, KeyFault::notAKey};
    return {std::move(key), KeyFault::none};
}

std::string privateKeyPem(EVP_PKEY* key) {
    // Secure memory, which OpenSSL wipes when the BIO is freed.
    const Bio bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
    char* bytes = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &bytes);
    return length > 0 ? std::string(bytes, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace tarnwick::qvx
