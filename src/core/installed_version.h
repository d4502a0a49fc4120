#pragma once

#include <QString>

namespace tessaly {

// The version of the installation. A published version carries "version.json" in the
// application folder (written by the publishing tool), so the number the updater compares is
// the one its publisher declared; a build that was never published reports the numbers it was
// built with.
struct InstalledVersion {
    QString version;         // as shown, without build suffix
    qint64 shortVersion = 0; // compared with a published shortVersion

    static InstalledVersion read(const QString& appDir);
    static InstalledVersion built();
};

// Tells the restart helper that the version it started runs: writes the installed version into
// "update/started" of `appDir`. False when the file cannot be written.
bool confirmUpdatedStart(const QString& appDir);

} // namespace tessaly
