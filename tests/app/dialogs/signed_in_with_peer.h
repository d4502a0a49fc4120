#pragma once

#include "app_fixture.h"
#include "auth_test_support.h"
#include "signed_in_window.h"

#include <api.h>
#include <storage.h>

namespace tessaly::test {

// The app's services with an in-test peer as the service and a user signed in; going away it
// signs the user out and empties the vault lists.
class SignedInWithPeer {
public:
    bool start() {
        if (!app.start() || !peer.start()) {
            return false;
        }
        Storage::sessionToken = QStringLiteral("token-1");
        Storage::userId = QStringLiteral("user-1");
        return true;
    }
    ~SignedInWithPeer() {
        Storage::vaults.set(makeVaultList());
        Storage::vaultShares.set(makeSharedVaultList());
        Storage::sessionToken.reset();
        Storage::userId.reset();
        API::reset();
    }

    AppFixture app;
    SealedPeer peer;
};

} // namespace tessaly::test
