#include "openssh_key.h"

#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>

#include "base/handle.h"

namespace tarnwick::qvx {

namespace {

using SshKey = std::unique_ptr<ssh_key_struct, FreeWith<ssh_key_free>>;

constexpr std::string_view firstLine = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view magic{"openssh-key-v1\0", 15};

// libssh crashes on the other ones, which seal what they encrypt.
constexpr std::array<std::string_view, 8> ciphers{"none",       "3des-cbc",   "aes128-cbc", "aes192-cbc",
                                                  "aes256-cbc", "aes128-ctr", "aes192-ctr", "aes256-ctr"};

// The name of the cipher, which is after the magic; empty if that is malformed.
std::string cipherOf(std::string_view text) {
    std::array<unsigned char, 64> coded{};
    std::array<unsigned char, 48> bytes{};
    std::size_t count = 0;
    for (const char c : text.substr(firstLine.size()))
        if (!std::isspace(static_cast<unsigned char>(c)) && count < coded.size())
            coded[count++] = static_cast<unsigned char>(c);
    if (EVP_DecodeBlock(bytes.data(), coded.data(), static_cast<int>(count)) != static_cast<int>(bytes.size()))
        return {};
    const std::string_view decoded(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::size_t begin = magic.size() + sizeof(std::uint32_t);
    return decoded.starts_with(magic) ? std::string(decoded.substr(begin, bytes[begin - 1])) : std::string();
}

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

bool isOpensshKey(std::string_view text) { return text.find(firstLine) != std::string_view::npos; }

Result<KeyHandle> parseOpensshKey(const std::string& text, const PassphraseSource& passphrase) {
    const char* const begin = text.c_str() + text.find(firstLine);
    const std::string cipher = cipherOf(begin);
    if (cipher.find('@') != std::string::npos)
        return Error{"the key is encrypted with " + cipher + "; `ssh-keygen -p -Z aes256-ctr -f KEY` changes that"};
    Question question{passphrase, std::nullopt};
    if (std::ranges::find(ciphers, cipher) == ciphers.end()) return unreadable(question);
    ssh_key read = nullptr;
    const int result = ssh_pki_import_privkey_base64(begin, nullptr, answer, &question, &read);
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
