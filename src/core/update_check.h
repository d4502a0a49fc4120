#pragma once

#include <optional>
#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

namespace tessaly {

// One release note of a published version.
struct ReleaseChange {
    QString type; // may be empty (null on the wire)
    QString message;
};

// One published version in the update archive description.
struct UpdateItem {
    QString version;
    qint64 shortVersion = 0;
    QList<ReleaseChange> changes;
    bool mandatory = false;
    QString url;
    QString platform;
};

struct UpdateArchive {
    QString appName;
    QList<UpdateItem> items;
};

// One file of a version as its hash list names it: the path relative to the application
// folder with "/" separators (the list's "\" turned round), the Base64 BLAKE2b-512 digest and
// the size.
struct FileDigest {
    QString path;
    QString hash;
    qint64 length = 0;
};

// Limits that keep a hostile update host from filling memory or the disk.
struct UpdateLimits {
    qint64 archiveBytes = 1024 * 1024;
    qint64 hashListBytes = 8 * 1024 * 1024;
    qint64 signatureBytes = 4096;
    qsizetype files = 20'000;
    qint64 fileBytes = 1024LL * 1024 * 1024;
    qint64 totalBytes = 4LL * 1024 * 1024 * 1024;
};

// The platform name this build takes items for: installing another platform's files would
// break the installation.
QString updatePlatform();

// Parses the archive description; nullopt (with `error`) when a required key is missing or of
// the wrong kind.
std::optional<UpdateArchive> parseUpdateArchive(const QByteArray& text, QString* error);

// The item to offer: of the items for `platform`, the greatest shortVersion (the later item on a
// tie), and only when strictly greater than `installed`.
std::optional<UpdateItem> newestItem(const UpdateArchive& archive, const QString& platform, qint64 installed);

// Whether `path` (with "\" or "/" separators) names a place inside the application folder:
// relative, no drive letter or root, no empty, "." or ".." segment, no NUL or control character,
// no ":" (drive-relative paths and alternate data streams), and not the update folder itself.
bool isSafeRelativePath(const QString& path);

// Parses "hashes.json". Any unsafe path, bad digest, negative or oversized length, duplicate
// path or a list past the limits refuses the whole list.
std::optional<QList<FileDigest>> parseHashList(const QByteArray& text, const UpdateLimits& limits,
                                               QString* error);

// The entries of `published` that have no local entry with the same path and digest.
QList<FileDigest> changedFiles(const QList<FileDigest>& published, const QList<FileDigest>& installed);

// Base64 of the BLAKE2b-512 digest of `bytes`.
QString fileDigest(const QByteArray& bytes);

// The installed files below `folder` that `published` names, with their digests: all the
// comparison with a hash list needs of the installation. Missing files and links are left out.
QList<FileDigest> digestInstalled(const QString& folder, const QList<FileDigest>& published);

// Only https is followed; plain http only to this machine.
bool isAllowedUpdateUrl(const QUrl& url);

// The address of `relativePath` (with "/" separators, each segment percent-encoded) inside the
// folder at `folderUrl`.
QUrl fileUrl(const QString& folderUrl, const QString& relativePath);

// Whether `signature` (raw 64 bytes) is an Ed25519 signature over `data` by `publicKeyBase64`
// (32 raw bytes in Base64).
bool verifyEd25519(const QString& publicKeyBase64, const QByteArray& data, const QByteArray& signature);

} // namespace tessaly
