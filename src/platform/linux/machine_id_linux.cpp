/*
 * Turns the host's machine id into an identifier specific to this application. The given paths are
 * tried in order: a file is read up to a size limit, parsed into 16 bytes and passed through an
 * HMAC, and the first one to get through all three steps supplies the answer. Problems are
 * collected on the way and returned, beside the identifier "unknown", only when no path works.
 */
#include "platform/linux/machine_id_linux.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace tessaly::platform {

namespace {

// Fixed for good: changing it changes every Linux machine's identifier, and with it the device hash.
constexpr MachineId applicationId = {0x1a, 0x33, 0x0f, 0x1d, 0x2e, 0xe9, 0xd0, 0xa1,
                                     0x51, 0xf6, 0x20, 0xa5, 0x66, 0xa9, 0xeb, 0xf6};

// A machine-id file holds one line of 32 digits; anything much longer is not one.
constexpr std::size_t maxFileSize = 256;

// Returns -1 for anything but a hexadecimal digit, which cannot be confused with a value from 0 to
// 15.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::optional<MachineId> parseMachineId(std::string_view content) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = content.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    // Cuts the blanks off both ends: in "  ab\n" the first kept index is 2 and the last 3, so the
    // length is 3 - 2 + 1 = 2.
    content = content.substr(first, content.find_last_not_of(blanks) - first + 1);
    MachineId id{};
    // Two digits per byte make exactly 32 characters; a UUID written with hyphens has 36 and is
    // rejected.
    if (content.size() != 2 * id.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < id.size(); ++i) {
        const int high = hexDigitValue(content[2 * i]);
        const int low = hexDigitValue(content[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // The first digit is the high half: "1a" gives (1 << 4) | 10 = 0x1a.
        id[i] = static_cast<unsigned char>((high << 4) | low);
    }
    // An all-zero id is what an image carries before its first boot has set one.
    if (std::all_of(id.begin(), id.end(), [](unsigned char b) { return b == 0; })) {
        return std::nullopt;
    }
    return id;
}

struct FileContent {
    std::string text;
    std::string error;
};

FileContent readSmallFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {{}, "cannot read " + path + ": " + std::strerror(errno)};
    }
    // Bounds the read to 257 bytes, however large the file is.
    std::string text(maxFileSize + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Taken before close, which may change errno.
            const std::string reason = std::strerror(errno);
            ::close(fd);
            return {{}, "cannot read " + path + ": " + reason};
        }
        if (n == 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Drops the unused zero bytes, which are not blanks and would make parseMachineId reject the
    // length.
    text.resize(filled);
    return {text, {}};
}

} // namespace

std::string appSpecificIdentifier(const MachineId& machineId) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    if (HMAC(EVP_sha256(), machineId.data(), static_cast<int>(machineId.size()), applicationId.data(),
             applicationId.size(), digest, &digestSize) == nullptr) {
        return {};
    }
    // Version 4, RFC 4122 variant: the text reads as the random UUID it in effect is.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x40);
    // The low six bits stay and the top two become 10, so 0xFF turns into 0xBF; in byte 6 above,
    // 0xFF turns into 0x4F.
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);

    constexpr std::string_view hexDigits = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before these bytes give groups of 8-4-4-4-12 digits: 32 digits and 4 hyphens
        // fill the 36 reserved characters. The rest of the digest is not used.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += hexDigits[digest[i] >> 4];
        text += hexDigits[digest[i] & 0x0F];
    }
    return text;
}

MachineIdentifier readMachineIdentifierFromFiles(const std::vector<std::string>& paths) {
    std::string problems;
    for (const std::string& path : paths) {
        FileContent file = readSmallFile(path);
        if (file.error.empty()) {
            if (const auto id = parseMachineId(file.text)) {
                std::string identifier = appSpecificIdentifier(*id);
                if (!identifier.empty()) {
                    return {identifier, {}};
                }
                file.error = "HMAC-SHA256 over the machine id of " + path + " failed";
            } else {
                file.error = path + " holds no machine id";
            }
        }
        // Reached only when this path gave no identifier; the next path is still tried.
        problems += (problems.empty() ? "" : "; ") + file.error;
    }
    return {"unknown", problems.empty() ? std::string("no machine id file given") : problems};
}

MachineIdentifier readMachineIdentifier() {
    return readMachineIdentifierFromFiles({machineIdPath, dbusMachineIdPath});
}

} // namespace tessaly::platform
