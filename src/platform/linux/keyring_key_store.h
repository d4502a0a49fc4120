#pragma once

#include "platform/linux/secret_key.h"

#include <chrono>
#include <string>

namespace tessaly::platform {

// The preferred home of the protection key: one item in the user's Secret Service keyring,
// holding the key as Base64 text.
class KeyringKeyStore {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    static constexpr const char* schemaName = "org.tessaly.ProtectionKey";
    static constexpr const char* attributeName = "purpose";
    static constexpr const char* attributeValue = "session-token";
    // Loaded on first use rather than linked: see keyring_key_store.cpp.
    static constexpr const char* libraryFileName = "libsecret-1.so.0";

    // What keeps the keyring library `fileName` from being used (it cannot be loaded, or lacks a
    // function this store calls); empty when nothing does.
    static std::string libraryProblem(const char* fileName);

    // Whether a session bus can be found without launching one. Without this check a lookup on a
    // machine with no session could try to start a bus, or wait on one that never answers.
    static bool sessionBusConfigured();

    // Every call gives up at `deadline`: the pending request is cancelled and Failed returned.
    KeyLookup read(Deadline deadline) const;
    KeyLookup readOrCreate(Deadline deadline) const;
};

} // namespace tessaly::platform
