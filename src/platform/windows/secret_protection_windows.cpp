/*
 * Seals text with DPAPI for the current Windows user and opens it again. A sealed value is
 * protectedPrefix, then the scheme, then the DPAPI blob in Base64; unprotect takes these off in
 * the same order. Both directions must use the same entropy text, and both report failure as an
 * empty optional.
 */
#include "platform/base64.h"
#include "platform/secret_protection.h"
#include "platform/windows/windows_text.h"

#include <dpapi.h>
#include <wincrypt.h>

namespace tessaly::platform {

namespace {

// Changing this, or the entropy text below, makes values sealed earlier unreadable.
constexpr std::string_view dpapiScheme = "dpapi:";
// Keeps these blobs apart from other programs' DPAPI blobs of the same user.
constexpr std::string_view entropyText = "tessaly session token";

// Borrows the bytes without copying them, so they must outlive the blob. The size field is a
// DWORD, which is why callers check the length of variable input first.
DATA_BLOB blobOf(std::string_view bytes) {
    DATA_BLOB blob{};
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return blob;
}

class DpapiSecretProtector final : public SecretProtector {
public:
    std::optional<std::string> protect(std::string_view plain) override {
        if (plain.size() > 0x7fffffff) {
            return std::nullopt;
        }
        DATA_BLOB input = blobOf(plain);
        DATA_BLOB entropy = blobOf(entropyText);
        DATA_BLOB output{};
        // With UI forbidden the call fails where it would otherwise show a prompt.
        if (!CryptProtectData(&input, L"Tessaly session token", &entropy, nullptr, nullptr,
                              CRYPTPROTECT_UI_FORBIDDEN, &output)) {
            return std::nullopt;
        }
        std::string sealed(reinterpret_cast<const char*>(output.pbData), output.cbData);
        // DPAPI allocates the output, and the caller has to release it with LocalFree.
        LocalFree(output.pbData);
        return std::string(protectedPrefix) + std::string(dpapiScheme) + base64Encode(sealed);
    }

    std::optional<std::string> unprotect(std::string_view protectedValue) override {
        if (!isProtectedValue(protectedValue)) {
            return std::nullopt;
        }
        const std::string_view rest = protectedValue.substr(protectedPrefix.size());
        if (!rest.starts_with(dpapiScheme)) {
            return std::nullopt;
        }
        const auto sealed = base64Decode(rest.substr(dpapiScheme.size()));
        if (!sealed || sealed->size() > 0x7fffffff) {
            return std::nullopt;
        }
        DATA_BLOB input = blobOf(*sealed);
        DATA_BLOB entropy = blobOf(entropyText);
        DATA_BLOB output{};
        if (!CryptUnprotectData(&input, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                &output)) {
            return std::nullopt;
        }
        std::string plain(reinterpret_cast<const char*>(output.pbData), output.cbData);
        // Clears the plain text before its memory goes back to the heap; the returned copy is the
        // caller's to wipe.
        SecureZeroMemory(output.pbData, output.cbData);
        LocalFree(output.pbData);
        return plain;
    }
};

} // namespace

std::unique_ptr<SecretProtector> createSecretProtector(const SecretProtectorOptions&) {
    return std::make_unique<DpapiSecretProtector>();
}

} // namespace tessaly::platform
