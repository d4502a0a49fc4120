/*
 * Implements AES-256-GCM sealing and opening on OpenSSL's EVP interface, along with secure random
 * bytes and decoding of the transport key. Each operation sets up its own cipher context, runs the
 * data through it in int-sized slices, and finishes by making or checking the 16-byte tag.
 * One-shot and in-place sealing both go through GcmSealer, so there is a single encryption path;
 * opening is separate because the expected tag must be set before the final call. Failures surface
 * as EnvelopeError, and since contexts are held by unique_ptr, a throw releases them too.
 */
#include "protocol/envelope.h"
#include "protocol/gcm_in_place.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tessaly::protocol {

namespace {

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// EVP takes int lengths; larger buffers go through in slices.
constexpr std::size_t maxSlice = static_cast<std::size_t>(INT_MAX) & ~std::size_t{15};

// Fetched once: the implicit fetch behind EVP_aes_256_gcm() costs a provider lookup per call.
// Kept for the life of the process (it stays reachable, so leak checkers do not report it).
const EVP_CIPHER* aes256Gcm() {
    // Initialisation of a local static is thread-safe and runs once. A failed fetch is kept as
    // null, so later calls throw again instead of retrying.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (!cipher)
        throw EnvelopeError("AES-256-GCM is not available");
    return cipher;
}

CipherCtx initCipher(const Bytes& key, const Bytes& iv, bool encrypt) {
    // EVP gets bare pointers and would read 32 key bytes whatever the vector holds, so the length
    // is checked before the key reaches it.
    if (key.size() != transportKeySize)
        throw EnvelopeError("transport key must be 32 bytes");
    if (iv.empty())
        throw EnvelopeError("initialisation vector is empty");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        throw EnvelopeError("cannot allocate cipher context");
    const int enc = encrypt ? 1 : 0;
    // The IV length goes in before the IV itself: anything but 12 bytes is then hashed into
    // the pre-counter block instead of being used directly.
    if (EVP_CipherInit_ex(ctx.get(), aes256Gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data(), enc) != 1)
        throw EnvelopeError("cannot set up AES-256-GCM with this initialisation vector");
    return ctx;
}

// in and out may be the same buffer.
void cipherUpdate(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
    while (size > 0) {
        // maxSlice is 2147483632, the largest multiple of 16 that fits an int. A buffer of
        // 3000000000 bytes goes through as 2147483632 and then 852516368.
        const std::size_t slice = std::min(size, maxSlice);
        int written = 0;
        // GCM works as a stream cipher, so as many bytes come out as go in; a different count is
        // treated as failure.
        if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(slice)) != 1 ||
            static_cast<std::size_t>(written) != slice)
            throw EnvelopeError("AES-256-GCM failed");
        in += slice;
        out += slice;
        size -= slice;
    }
}

// tag must have room for gcmTagSize bytes. in and out may be the same buffer.
void seal(const Bytes& key, const Bytes& iv, const std::uint8_t* in, std::size_t size, std::uint8_t* out,
          std::uint8_t* tag) {
    GcmSealer sealer(key, iv);
    sealer.update(in, size, out);
    const Bytes made = sealer.finish();
    std::copy(made.begin(), made.end(), tag);
}

void open(const Bytes& key, const Bytes& iv, const std::uint8_t* in, std::size_t size, std::uint8_t* out,
          const Bytes& tag) {
    // A shorter tag would weaken authentication; only the full 16 bytes are accepted.
    if (tag.size() != gcmTagSize)
        throw EnvelopeError("authentication tag must be 16 bytes");
    CipherCtx ctx = initCipher(key, iv, false);
    // This writes plaintext to out before the tag has been checked, so callers must not use it
    // until open returns normally.
    cipherUpdate(ctx.get(), in, size, out);
    // EVP_CTRL_GCM_SET_TAG takes a non-const pointer but only reads it.
    std::uint8_t expected[gcmTagSize];
    std::copy(tag.begin(), tag.end(), expected);
    int written = 0;
    std::uint8_t finalBlock[16];
    // The expected tag has to be in place before the final call, which does the comparison. GCM
    // holds back no bytes, so written stays 0 on success.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(gcmTagSize), expected) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), finalBlock, &written) != 1 || written != 0) {
        // Unauthenticated plaintext must not linger, not even in freed memory.
        OPENSSL_cleanse(out, size);
        throw EnvelopeError("authentication tag does not match");
    }
}

} // namespace

struct GcmSealer::Context {
    CipherCtx ctx;
};

GcmSealer::GcmSealer(const Bytes& key, const Bytes& iv)
    : m_context(std::make_unique<Context>(Context{initCipher(key, iv, true)})) {}

// Defined where Context is complete, because unique_ptr needs the full type to delete it.
GcmSealer::~GcmSealer() = default;

void GcmSealer::update(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
    cipherUpdate(m_context->ctx.get(), in, size, out);
}

Bytes GcmSealer::finish() {
    Bytes tag(gcmTagSize);
    int written = 0;
    std::uint8_t finalBlock[16];
    // The tag exists only once the final call has run, hence this order.
    if (EVP_EncryptFinal_ex(m_context->ctx.get(), finalBlock, &written) != 1 || written != 0 ||
        EVP_CIPHER_CTX_ctrl(m_context->ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcmTagSize),
                            tag.data()) != 1)
        throw EnvelopeError("AES-256-GCM failed");
    return tag;
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    std::size_t done = 0;
    // RAND_bytes also takes an int length, so large requests are sliced. A count of 0 skips the
    // loop and gives an empty vector.
    while (done < count) {
        const std::size_t slice = std::min(count - done, maxSlice);
        if (RAND_bytes(out.data() + done, static_cast<int>(slice)) != 1)
            throw EnvelopeError("secure random source failed");
        done += slice;
    }
    return out;
}

Bytes decodeTransportKey(std::string_view base64Key) {
    auto key = base64Decode(base64Key);
    if (!key || key->size() != transportKeySize)
        throw EnvelopeError("transport key setting does not decode to 32 bytes");
    // Moves the vector out of the optional; returning *key would copy it.
    return std::move(*key);
}

GcmSealed gcmEncrypt(const Bytes& key, const Bytes& iv, const std::uint8_t* plaintext, std::size_t size) {
    GcmSealed sealed;
    sealed.ciphertext.resize(size);
    sealed.tag.resize(gcmTagSize);
    seal(key, iv, plaintext, size, sealed.ciphertext.data(), sealed.tag.data());
    return sealed;
}

Bytes gcmDecrypt(const Bytes& key, const Bytes& iv, const Bytes& ciphertext, const Bytes& tag) {
    Bytes plaintext(ciphertext.size());
    open(key, iv, ciphertext.data(), ciphertext.size(), plaintext.data(), tag);
    return plaintext;
}

void detail::gcmSealInPlace(const Bytes& key, const Bytes& iv, std::uint8_t* data, std::size_t size,
                            std::uint8_t* tag) {
    seal(key, iv, data, size, data, tag);
}

void detail::gcmOpenInPlace(const Bytes& key, const Bytes& iv, std::uint8_t* data, std::size_t size,
                            const Bytes& tag) {
    open(key, iv, data, size, data, tag);
}

} // namespace tessaly::protocol
