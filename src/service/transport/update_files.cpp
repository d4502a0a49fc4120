/*
 * Maps a request target under the updates prefix to a regular file inside the given root. Each
 * decoded segment is vetted on its own, then the path with its links resolved is compared with the
 * root.
 */
#include "service/transport/update_files.h"

#include "service/transport/request_codec.h"

#include <system_error>

namespace tessaly::service {

namespace fs = std::filesystem;

bool isUpdatesTarget(std::string_view target) {
    return target.starts_with(updatesPrefix);
}

std::optional<fs::path> resolveUpdateFile(const fs::path& root, std::string_view target) {
    if (!isUpdatesTarget(target) || target.find_first_of("?#") != std::string_view::npos)
        return std::nullopt;
    const auto segments = decodePathSegments(target);
    // "apps", "tessaly", then the file's own path.
    if (!segments || segments->size() < 3)
        return std::nullopt;
    fs::path path = root;
    for (std::size_t i = 2; i < segments->size(); ++i) {
        const std::string& segment = (*segments)[i];
        // The explicit length is needed because the set holds a NUL: a plain literal would stop
        // there and lose the colon too.
        if (segment.empty() || segment.front() == '.' ||
            segment.find_first_of(std::string_view("/\\\0:", 4)) != std::string::npos)
            return std::nullopt;
        path /= segment;
    }
    std::error_code ec;
    // Links are followed, but only to somewhere inside the folder.
    const fs::path real = fs::canonical(path, ec);
    if (ec || !fs::is_regular_file(real, ec))
        return std::nullopt;
    // Compared by component, so root /srv/up does not match /srv/upper/a.
    const auto [rootEnd, realAt] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (rootEnd != root.end() || realAt == real.end())
        return std::nullopt;
    return real;
}

} // namespace tessaly::service
