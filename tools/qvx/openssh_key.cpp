#include "openssh_key.h"

#include <libssh/libssh.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/handle.h"

namespace tarnwick::qvx {

namespace {

using SshKey = std::unique_ptr<ssh_key_struct, FreeWith<ssh_key_free>>;

struct WipeAndFree {
    void operator()(char* text) const {
        OPENSSL_cleanse(text, std::strlen(text));
        ssh_string_free_char(text);
    }
};
using SecretText = std::unique_ptr<char, WipeAndFree>;

struct Question {
    const PassphraseSource& source;
    std::optional<Status> answer;  // none before the library has asked
};

int answer(const char*, char* buffer, std::size_t size, int /*echo*/, int /*verify*/, void* data) {
    auto& question = *static_cast<Question*>(data);
    if (question.answer) return -1;
    Passphrase passphrase;
    question.answer = question.source(passphrase);
    if (!*question.answer || passphrase.size() >= size) return -1;
    *std::copy_n(passphrase.data(), passphrase.size(), buffer) = '\0';
    return 0;
}

Error unreadable(const Question& question) {
    if (!question.answer) return {"a damaged key in OpenSSH's form, or one of a kind that cannot be read"};
    return {"the key is encrypted: " + (*question.answer ? "wrong passphrase" : question.answer->error().text)};
}

}  // namespace

bool isOpensshKey(std::string_view text) {
    return text.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string_view::npos;
}

Result<KeyHandle> parseOpensshKey(const std::string& text, const PassphraseSource& passphrase) {
    Question question{passphrase, std::nullopt};
    ssh_key read = nullptr;
    const int result = ssh_pki_import_privkey_base64(text.c_str(), nullptr, answer, &question, &read);
    const SshKey key(read);
    if (result != SSH_OK) return unreadable(question);
    if (ssh_key_type(key.get()) != SSH_KEYTYPE_ECDSA_P256) return Error{"not a P-256 key"};
    char* written = nullptr;
    const int exported = ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &written);
    const SecretText pem(written);
    if (exported != SSH_OK) return Error{"the key cannot be converted from OpenSSH's form"};
    return parsePrivateKey(pem.get());
}

}  // namespace tarnwick::qvx
