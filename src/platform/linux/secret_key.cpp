/*
 * Makes 32-byte keys and encrypts and authenticates texts with them through OpenSSL's EVP calls.
 * sealWithKey packs nonce, ciphertext and tag into one string and openWithKey cuts the same layout
 * apart, so the two must change together. Failures come back as nullopt without a reason, and
 * decrypted text stays in a wiped buffer until its tag has been checked.
 */
#include "platform/linux/secret_key.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tessaly::platform {

namespace {

constexpr int nonceSize = 12;
constexpr int tagSize = 16;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* bytesOf(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// Overwrites a buffer that held plain text before it is released.
class WipedBuffer {
public:
    explicit WipedBuffer(std::size_t size) : m_bytes(size, '\0') {}
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    ~WipedBuffer() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }

    unsigned char* data() { return reinterpret_cast<unsigned char*>(m_bytes.data()); }
    // Returns a copy, which outlives the wipe in the destructor; length must not exceed the
    // buffer's size.
    std::string take(std::size_t length) { return std::string(m_bytes.data(), length); }

private:
    std::string m_bytes;
};

} // namespace

std::optional<SecretKey> SecretKey::generate() {
    SecretKey key;
    // RAND_bytes reports success only as 1; after a failure the key must not be used.
    if (RAND_bytes(key.data(), static_cast<int>(size)) != 1) {
        return std::nullopt;
    }
    return key;
}

std::optional<SecretKey> SecretKey::fromBytes(std::string_view bytes) {
    // The copy below has no bound of its own: 33 bytes would run past the array.
    if (bytes.size() != size) {
        return std::nullopt;
    }
    SecretKey key;
    std::copy(bytes.begin(), bytes.end(), key.data());
    return key;
}

std::optional<std::string> sealWithKey(const SecretKey& key, std::string_view associatedData,
                                       std::string_view plain) {
    // Keeps the whole result within INT_MAX, because OpenSSL takes int lengths and openWithKey
    // refuses longer input.
    if (plain.size() > INT_MAX - nonceSize - tagSize || associatedData.size() > INT_MAX) {
        return std::nullopt;
    }
    // A 5-byte text gives 33 bytes: nonce at 0 to 11, ciphertext at 12 to 16, tag at 17 to 32.
    std::string out(nonceSize + plain.size() + tagSize, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    if (RAND_bytes(nonce, nonceSize) != 1) {
        return std::nullopt;
    }
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    // The order matters: cipher, nonce length, then key and nonce; associated data (null output)
    // before the text; the tag only after the final call. The second update overwrites length,
    // which then counts ciphertext alone.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytesOf(associatedData),
                          static_cast<int>(associatedData.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nonce + nonceSize, &length, bytesOf(plain),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), nonce + nonceSize + length, &finalLength) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagSize, nonce + nonceSize + plain.size()) !=
            1) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> openWithKey(const SecretKey& key, std::string_view associatedData,
                                       std::string_view sealed) {
    if (sealed.size() < static_cast<std::size_t>(nonceSize + tagSize) || sealed.size() > INT_MAX ||
        associatedData.size() > INT_MAX) {
        return std::nullopt;
    }
    const auto* nonce = bytesOf(sealed);
    // Cannot wrap after the size check above; exactly 28 sealed bytes leave 0, an empty text.
    const std::size_t cipherSize = sealed.size() - nonceSize - tagSize;
    std::string tag(sealed.substr(nonceSize + cipherSize));
    WipedBuffer plain(cipherSize + 1);
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    // The update writes text before anything is authenticated; only the final call compares the
    // tag. On a mismatch the destructor wipes that text and the caller gets none of it.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytesOf(associatedData),
                          static_cast<int>(associatedData.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &length, nonce + nonceSize,
                          static_cast<int>(cipherSize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &finalLength) != 1) {
        return std::nullopt;
    }
    return plain.take(static_cast<std::size_t>(length + finalLength));
}

} // namespace tessaly::platform
