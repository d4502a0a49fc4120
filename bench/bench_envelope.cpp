// Envelope round trip (seal in the sent form, open in the received form) against the floor set by
// the raw work inside it: AES-256-GCM encrypt and decrypt plus Base64 encode and decode of the same
// bytes through OpenSSL directly. The difference is what the envelope adds: JSON text, checks,
// copies. Build in Release and run by hand:  bench_envelope [rounds]
#include "protocol/envelope.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <openssl/evp.h>
#include <random>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace tessaly::protocol;

namespace {

using Clock = std::chrono::steady_clock;

volatile std::size_t sink = 0;

Json makeBody(std::size_t size) {
    std::mt19937 random(42);
    std::string notes(size, ' ');
    for (auto& c : notes)
        c = static_cast<char>('!' + random() % 94);
    return Json{{"notes", std::move(notes)}};
}

void envelopeRoundTrip(const Bytes& key, const Json& body) {
    Json envelope = sealSentForm(key, body);
    // The service answers in the received form; turning the tag over is part of the trip.
    const Bytes tag = base64Decode(envelope["tag"].get<std::string>()).value();
    Json data = Json::array();
    for (const auto b : tag)
        data.push_back(b);
    envelope["tag"] = Json{{"data", std::move(data)}};
    const Json opened = openReceivedForm(key, envelope);
    sink = sink + opened.size();
}

void check(bool ok) {
    if (!ok) {
        std::fprintf(stderr, "raw OpenSSL call failed\n");
        std::exit(1);
    }
}

const EVP_CIPHER* aes256Gcm() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

// The raw work, with its buffers either fresh for each call (as any function returning its
// results has them) or kept from call to call (the floor no real caller reaches).
struct RawBuffers {
    Bytes ciphertext, plaintext, decoded;
    std::string base64;
};

void rawRoundTrip(const Bytes& key, const Bytes& iv, const std::string& text, RawBuffers& b) {
    const int size = static_cast<int>(text.size());
    int n = 0;
    unsigned char tag[16];
    b.ciphertext.resize(text.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    check(EVP_EncryptInit_ex(ctx, aes256Gcm(), nullptr, nullptr, nullptr) == 1);
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1);
    check(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data()) == 1);
    check(EVP_EncryptUpdate(ctx, b.ciphertext.data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                            size) == 1);
    check(EVP_EncryptFinal_ex(ctx, tag, &n) == 1);
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1);
    EVP_CIPHER_CTX_free(ctx);

    b.base64.resize((text.size() + 2) / 3 * 4 + 1);
    const int encoded =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b.base64.data()), b.ciphertext.data(), size);
    b.decoded.resize(static_cast<std::size_t>(encoded) / 4 * 3);
    check(EVP_DecodeBlock(b.decoded.data(), reinterpret_cast<const unsigned char*>(b.base64.data()),
                          encoded) >= 0);

    b.plaintext.resize(text.size());
    ctx = EVP_CIPHER_CTX_new();
    check(EVP_DecryptInit_ex(ctx, aes256Gcm(), nullptr, nullptr, nullptr) == 1);
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1);
    check(EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data()) == 1);
    check(EVP_DecryptUpdate(ctx, b.plaintext.data(), &n, b.decoded.data(), size) == 1);
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1);
    check(EVP_DecryptFinal_ex(ctx, tag, &n) == 1);
    EVP_CIPHER_CTX_free(ctx);
    sink = sink + b.plaintext.size();
}

// Calls per timed round, so that a round is long enough to swamp the clock.
template <typename F> std::size_t callsPerRound(F&& f) {
    std::size_t calls = 1;
    for (;;) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < calls; ++i)
            f();
        if (std::chrono::duration<double>(Clock::now() - start).count() > 0.05)
            return calls;
        calls *= 2;
    }
}

template <typename F> double secondsPerCall(F&& f, std::size_t calls) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < calls; ++i)
        f();
    return std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(calls);
}

} // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // Keep freed memory in the process. By default glibc maps each large buffer afresh or trims
    // the heap after every call, and the page faults of touching new memory (very slow on some
    // virtual machines) would then swamp both sides; this measures the code instead.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const Bytes key = randomBytes(transportKeySize);
    const struct {
        const char* label;
        std::size_t size;
    } sizes[] = {{"1 KiB", 1u << 10}, {"64 KiB", 64u << 10}, {"1 MiB", 1u << 20}};

    for (const auto& s : sizes) {
        const Json body = makeBody(s.size);
        const std::string text = body.dump();
        const Bytes iv = randomBytes(envelopeIvSize);
        RawBuffers keptBuffers;
        const auto ours = [&] { envelopeRoundTrip(key, body); };
        const auto raw = [&] {
            RawBuffers fresh;
            rawRoundTrip(key, iv, text, fresh);
        };
        const auto rawKept = [&] { rawRoundTrip(key, iv, text, keptBuffers); };

        // Rounds alternate between the three, and each keeps its best round, so that load from
        // other processes falls on all of them alike and inflates them as little as possible.
        const std::size_t oursCalls = callsPerRound(ours), rawCalls = callsPerRound(raw),
                          keptCalls = callsPerRound(rawKept);
        double bestOurs = 1e9, bestRaw = 1e9, bestKept = 1e9;
        for (int r = 0; r < rounds; ++r) {
            bestOurs = std::min(bestOurs, secondsPerCall(ours, oursCalls));
            bestRaw = std::min(bestRaw, secondsPerCall(raw, rawCalls));
            bestKept = std::min(bestKept, secondsPerCall(rawKept, keptCalls));
        }
        std::printf(
            "%-7s envelope %9.1f us   raw %9.1f us   ratio %.2f   (raw with kept buffers %9.1f us: x%.2f)\n",
            s.label, bestOurs * 1e6, bestRaw * 1e6, bestOurs / bestRaw, bestKept * 1e6, bestOurs / bestKept);
    }
    return 0;
}
