#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tessaly::service {

// Where the self-updater's files are served from: the archive description, the hash lists and
// every published version's files.
inline constexpr std::string_view updatesPrefix = "/apps/tessaly/";

// Whether a request target asks for the updates folder.
bool isUpdatesTarget(std::string_view target);

// The regular file inside `root` (canonical) that `target` names below the prefix, or nullopt:
// a query, an empty, "." or ".." segment, a NUL, "/" or "\" inside a segment, a hidden name, a
// folder (nothing is listed) or a file a link leads outside `root` to are all not found.
std::optional<std::filesystem::path> resolveUpdateFile(const std::filesystem::path& root,
                                                       std::string_view target);

} // namespace tessaly::service
