#pragma once

namespace tessaly::platform {

// Takes an exclusive lock on the whole file behind `fd`, waiting while another process holds it.
// Returns false when the lock cannot be taken (bad descriptor, unsupported file system).
// Locks are advisory on Linux: they keep out writers that lock too.
bool lockFileDescriptor(int fd);

// Releases a lock taken with lockFileDescriptor.
void unlockFileDescriptor(int fd);

} // namespace tessaly::platform
