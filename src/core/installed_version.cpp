/*
 * Finds the installed version and records that an updated program has started. read() prefers
 * version.json in the application folder and falls back to the compiled-in values when that file
 * cannot be used. confirmUpdatedStart() writes the version from read() into the "update" folder,
 * if there is one.
 */
#include "installed_version.h"

#include "json.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

namespace tessaly {

namespace {

QString withoutBuildSuffix(QString version) {
    // "1.2.3-beta+45" shows as "1.2.3".
    const qsizetype cut = version.indexOf(QRegularExpression(QStringLiteral("[-+]")));
    return cut < 0 ? version : version.left(cut);
}

} // namespace

InstalledVersion InstalledVersion::built() {
    return {withoutBuildSuffix(QStringLiteral(TESSALY_VERSION)), TESSALY_BUILD_NUMBER};
}

InstalledVersion InstalledVersion::read(const QString& appDir) {
    QFile file(QDir(appDir).filePath(QStringLiteral("version.json")));
    if (!file.open(QIODevice::ReadOnly) || file.size() > 4096) {
        return built();
    }
    const QByteArray text = file.readAll();
    try {
        const Json json = Json::parse(text.constData(), text.constData() + text.size());
        const Json& version = json.at("version");
        const Json& number = json.at("shortVersion");
        // One bad field discards both, so version and number come from the same source. A missing
        // key makes at() throw and ends in the same fallback.
        if (!version.is_string() || !number.is_number_integer()) {
            return built();
        }
        return {withoutBuildSuffix(toQString(version.get<std::string>())), number.get<qint64>()};
    } catch (const Json::exception&) {
        return built();
    }
}

bool confirmUpdatedStart(const QString& appDir) {
    const QDir update(QDir(appDir).filePath(QStringLiteral("update")));
    if (!update.exists()) {
        return false;
    }
    // QSaveFile puts "started" in place only at commit(), so a failed write leaves no half-written
    // file.
    QSaveFile file(update.filePath(QStringLiteral("started")));
    return file.open(QIODevice::WriteOnly) && file.write(InstalledVersion::read(appDir).version.toUtf8() + '\n') > 0 &&
           file.commit();
}

} // namespace tessaly
