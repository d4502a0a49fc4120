#pragma once

#include "platform/linux/secret_key.h"

#include <filesystem>

namespace tessaly::platform {

// The fallback home of the protection key: a file that only the user can read, in a folder that
// only the user can enter. A file or folder that others could read, that belongs to someone else
// or that is a symbolic link is refused rather than used.
class KeyFile {
public:
    static constexpr const char* fileName = "protection.key";

    // An empty folder means the user's data folder (see defaultFolder).
    explicit KeyFile(std::filesystem::path folder);

    // $XDG_DATA_HOME/tessaly when XDG_DATA_HOME is an absolute path, else ~/.local/share/tessaly;
    // empty when the home folder is unknown.
    static std::filesystem::path defaultFolder();

    const std::filesystem::path& folder() const { return m_folder; }

    KeyLookup read() const;
    // Reads the key, or creates folder and key when there is none yet.
    KeyLookup readOrCreate() const;

private:
    std::filesystem::path m_folder;
};

} // namespace tessaly::platform
