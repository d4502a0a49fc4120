#pragma once

#include <string>

namespace tessaly::platform {

// Pushes what was written through `fd`, and the file's own size and times, from the system's
// cache to the storage device; true once the device has taken it. A false answer means the
// written bytes may be lost at the next power failure, whatever later reads show.
bool syncFileToDisk(int fd, std::string* error = nullptr);

// Puts the file at `from` in place of `to` (replacing it when present) in one step that readers
// see whole, and returns once the new name has reached the device, so a power failure after a
// true answer finds the new file under `to`. Both paths are UTF-8 and lie in one folder.
// On Linux: rename, then fsync of the folder, which is what makes a created or renamed name
// durable there. On Windows, where a folder cannot be synced that way, MoveFileExW with
// MOVEFILE_WRITE_THROUGH: it returns only once the move has been flushed to the disk.
bool replaceFileDurably(const std::string& from, const std::string& to, std::string* error = nullptr);

} // namespace tessaly::platform
