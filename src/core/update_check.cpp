/*
 * Decides whether a published update applies, which files it changes and whether its data may be
 * accepted. An archive description is parsed into items, from which the newest one for a platform
 * is picked. A version's hash list is parsed under limits and compared with digests of the
 * installed files, leaving the files to fetch. Parsing helpers throw on the first problem, and
 * readJson turns that into an empty result with a reason. Separate checks cover URLs and Ed25519
 * signatures; nothing here downloads or writes files.
 */
#include "update_check.h"

#include "json.h"

#include <memory>
#include <openssl/evp.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QHostAddress>
#include <QSet>

namespace tessaly {

namespace {

// The folder below the application folder that downloads go to; never part of a version.
const QLatin1String updateFolder("update");

// Thrown by the readers below and caught in readJson, so it does not leave this file; the message
// becomes the caller's `error`.
struct ReadError {
    QString message;
};

// Returns a reference into `object`, which must outlive it. A key holding null counts as present;
// the typed readers below then refuse it by its type.
const Json& member(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        throw ReadError{QStringLiteral("\"%1\" is missing").arg(QLatin1String(key))};
    }
    return *it;
}

QString text(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (!value.is_string()) {
        throw ReadError{QStringLiteral("\"%1\" must be a text").arg(QLatin1String(key))};
    }
    return toQString(value.get_ref<const std::string&>());
}

// The JSON library keeps non-negative integers as unsigned, so a value above INT64_MAX must be
// refused before the cast: 9223372036854775807 passes, 9223372036854775808 does not. A number
// written as 1.0 is a float and is refused too.
qint64 integer(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (!value.is_number_integer() ||
        (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
        throw ReadError{QStringLiteral("\"%1\" must be an integer").arg(QLatin1String(key))};
    }
    return value.get<std::int64_t>();
}

bool boolean(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (!value.is_boolean()) {
        throw ReadError{QStringLiteral("\"%1\" must be true or false").arg(QLatin1String(key))};
    }
    return value.get<bool>();
}

const Json& array(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (!value.is_array()) {
        throw ReadError{QStringLiteral("\"%1\" must be a list").arg(QLatin1String(key))};
    }
    return value;
}

// Parses `bytes` and hands the JSON to `read`; nullopt with the reason in `error` when the text
// is not JSON or `read` finds something missing or wrong.
template <typename Read>
auto readJson(const QByteArray& bytes, QString* error, Read read) -> std::optional<decltype(read(Json()))> {
    QString reason;
    try {
        // The parsed JSON is a temporary that dies with this statement, so `read` must return
        // values that own their data, not references into it.
        return read(Json::parse(bytes.constData(), bytes.constData() + bytes.size()));
    } catch (const Json::exception&) {
        reason = QStringLiteral("not valid JSON");
    } catch (const ReadError& failure) {
        reason = failure.message;
    }
    if (error) {
        *error = reason;
    }
    return std::nullopt;
}

// One bad field or change throws and so refuses the whole archive, not just this item.
UpdateItem readItem(const Json& json) {
    if (!json.is_object()) {
        throw ReadError{QStringLiteral("an item is not an object")};
    }
    UpdateItem item;
    item.version = text(json, "version");
    item.shortVersion = integer(json, "shortVersion");
    for (const Json& change : array(json, "changes")) {
        if (!change.is_object()) {
            throw ReadError{QStringLiteral("a change is not an object")};
        }
        ReleaseChange entry;
        const Json& type = member(change, "type");
        // The key must be there, but null is accepted and leaves the type empty.
        if (!type.is_null()) {
            entry.type = text(change, "type");
        }
        entry.message = text(change, "message");
        item.changes.append(entry);
    }
    // Read only for the check: the date must be present and a text, but its value is not kept.
    text(json, "date");
    item.mandatory = boolean(json, "mandatory");
    item.url = text(json, "url");
    item.platform = text(json, "platform");
    return item;
}

// Encoding the bytes again and comparing allows just one spelling per digest, for example no
// missing padding. changedFiles relies on this, since it compares digests as strings.
bool isBase64Digest(const QString& hash) {
    const auto decoded = QByteArray::fromBase64Encoding(hash.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() == 64 && decoded.decoded.toBase64() == hash.toLatin1();
}

} // namespace

QString updatePlatform() {
#ifdef Q_OS_WIN
    return QStringLiteral("windows");
#else
    return QStringLiteral("linux");
#endif
}

std::optional<UpdateArchive> parseUpdateArchive(const QByteArray& bytes, QString* error) {
    return readJson(bytes, error, [](const Json& json) {
        if (!json.is_object()) {
            throw ReadError{QStringLiteral("not an object")};
        }
        UpdateArchive archive;
        archive.appName = text(json, "appName");
        // Required to be a text, but not kept.
        text(json, "description");
        for (const Json& item : array(json, "items")) {
            archive.items.append(readItem(item));
        }
        return archive;
    });
}

// Points into `archive` while searching and copies only the result. With shortVersions 5, 7, 7 for
// the platform and 6 installed, the second 7 is returned; with 7 installed, nothing is.
std::optional<UpdateItem> newestItem(const UpdateArchive& archive, const QString& platform, qint64 installed) {
    const UpdateItem* newest = nullptr;
    for (const UpdateItem& item : archive.items) {
        if (item.platform == platform && (!newest || item.shortVersion >= newest->shortVersion)) {
            newest = &item;
        }
    }
    if (!newest || newest->shortVersion <= installed) {
        return std::nullopt;
    }
    return *newest;
}

bool isSafeRelativePath(const QString& path) {
    // The restart helper checks every path again before it moves the file in, and refuses the
    // whole update for one it does not take: the two must agree, so this counts UTF-8 bytes as
    // the helper does.
    if (path.isEmpty() || path.toUtf8().size() > 1024) {
        return false;
    }
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == u':' || c == u'*' || c == u'?' ||
            c == u'"' || c == u'<' || c == u'>' || c == u'|') {
            return false;
        }
    }
    // Both separators are treated alike, so "a\..\b" is split and refused just as "a/../b" is.
    QString normal = path;
    normal.replace(u'\\', u'/');
    const QStringList segments = normal.split(u'/');
    QString first;
    for (const QString& segment : segments) {
        // Windows drops trailing dots and spaces, so "..." and ".. " would name the parent too,
        // and "update." the update folder.
        QString trimmed = segment;
        // Segments made only of dots and spaces shrink to nothing here, which covers "." and ".."
        // without naming them.
        while (trimmed.endsWith(u'.') || trimmed.endsWith(u' ')) {
            trimmed.chop(1);
        }
        // An empty segment comes from a leading, trailing or doubled separator, so this also
        // refuses rooted paths such as "/bin/app".
        if (segment.isEmpty() || trimmed.isEmpty()) {
            return false;
        }
        // `trimmed` is not empty here, so `first` stops being null after the first segment and
        // keeps that one.
        if (first.isNull()) {
            first = trimmed;
        }
    }
    // Only the first segment is compared: "Update./x" is refused, while "lib/update" is accepted.
    return first.compare(updateFolder, Qt::CaseInsensitive) != 0;
}

std::optional<QList<FileDigest>> parseHashList(const QByteArray& bytes, const UpdateLimits& limits,
                                               QString* error) {
    return readJson(bytes, error, [&limits](const Json& json) {
        if (!json.is_array()) {
            throw ReadError{QStringLiteral("not a list")};
        }
        // Checked before the loop so that an overlong list costs no work per entry.
        if (static_cast<qsizetype>(json.size()) > limits.files) {
            throw ReadError{QStringLiteral("more files than an update may hold")};
        }
        QList<FileDigest> files;
        QSet<QString> seen;
        qint64 total = 0;
        for (const Json& entry : json) {
            if (!entry.is_object()) {
                throw ReadError{QStringLiteral("an entry is not an object")};
            }
            FileDigest file;
            const QString path = text(entry, "path");
            if (!isSafeRelativePath(path)) {
                throw ReadError{QStringLiteral("a path leads outside the application folder")};
            }
            // Stored with "/" because fileUrl splits on it and changedFiles compares paths as
            // strings.
            file.path = QString(path).replace(u'\\', u'/');
            // Windows and macOS folders ignore case: two spellings would be one file there.
            const QString folded = file.path.toLower();
            // The lower-case form serves only this test; the stored path keeps its case.
            // "Bin\App.dll" followed by "bin/app.dll" is refused.
            if (seen.contains(folded)) {
                throw ReadError{QStringLiteral("a path is named twice")};
            }
            seen.insert(folded);
            file.hash = text(entry, "calculatedHash");
            if (!isBase64Digest(file.hash)) {
                throw ReadError{QStringLiteral("a digest is not 64 bytes of Base64")};
            }
            file.length = integer(entry, "length");
            // Checking each length before adding it keeps the sum in range: with the default
            // limits `total` is at most 4 GiB before an addition of at most 1 GiB. A length equal
            // to the limit is accepted.
            if (file.length < 0 || file.length > limits.fileBytes) {
                throw ReadError{QStringLiteral("a file is larger than an update may hold")};
            }
            total += file.length;
            if (total > limits.totalBytes) {
                throw ReadError{QStringLiteral("the files are larger than an update may hold")};
            }
            files.append(file);
        }
        return files;
    });
}

// Indexes the installed digests by path, then keeps the published entries in their order. Paths
// match by exact case and sizes are not compared. Installed files that `published` does not name
// are not reported.
QList<FileDigest> changedFiles(const QList<FileDigest>& published, const QList<FileDigest>& installed) {
    QHash<QString, QString> local;
    for (const FileDigest& file : installed) {
        local.insert(file.path, file.hash);
    }
    QList<FileDigest> changed;
    for (const FileDigest& file : published) {
        const auto it = local.constFind(file.path);
        if (it == local.constEnd() || *it != file.hash) {
            changed.append(file);
        }
    }
    return changed;
}

QString fileDigest(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Blake2b_512).toBase64());
}

// Looks up just the published paths instead of walking the folder, and copies each path as
// published, so that changedFiles finds it again. A file skipped here has no local entry and
// therefore counts as changed.
QList<FileDigest> digestInstalled(const QString& folder, const QList<FileDigest>& published) {
    QList<FileDigest> files;
    const QDir root(folder);
    for (const FileDigest& entry : published) {
        const QString path = root.filePath(entry.path);
        const QFileInfo info(path);
        // isFile() follows links, so a link to a regular file would pass it; the link test has to
        // be separate.
        if (info.isSymLink() || !info.isFile()) {
            continue;
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        QCryptographicHash hash(QCryptographicHash::Blake2b_512);
        // Reads from the open file piece by piece, so a large file is not held in memory whole.
        hash.addData(&file);
        files.append({entry.path, QString::fromLatin1(hash.result().toBase64()), file.size()});
    }
    return files;
}

// An address with a user name or password is refused whatever its scheme.
bool isAllowedUpdateUrl(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) {
        return false;
    }
    if (url.scheme() == u"https") {
        return true;
    }
    if (url.scheme() != u"http") {
        return false;
    }
    // Tested by name because QHostAddress parses literal addresses only and does not resolve
    // names.
    if (url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    const QHostAddress address(url.host());
    return !address.isNull() && address.isLoopback();
}

QUrl fileUrl(const QString& folderUrl, const QString& relativePath) {
    QString base = folderUrl;
    // Trailing slashes go because each segment brings its own: "app//" with "lib/a b.dll" ends as
    // "app/lib/a%20b.dll".
    while (base.endsWith(u'/')) {
        base.chop(1);
    }
    QByteArray path;
    for (const QString& segment : relativePath.split(u'/')) {
        // Encoded one segment at a time, since encoding the whole path would turn its "/" into
        // "%2F".
        path += '/' + QUrl::toPercentEncoding(segment);
    }
    return QUrl(base + QString::fromLatin1(path), QUrl::StrictMode);
}

bool verifyEd25519(const QString& publicKeyBase64, const QByteArray& data, const QByteArray& signature) {
    const auto key = QByteArray::fromBase64Encoding(publicKeyBase64.trimmed().toLatin1(),
                                                    QByteArray::AbortOnBase64DecodingErrors);
    // The sizes must be settled first: the key bytes are handed to OpenSSL as a raw pointer with a
    // fixed length of 32.
    if (!key || key.decoded.size() != 32 || signature.size() != 64) {
        return false;
    }
    // Owned by unique_ptr so that every return below frees the key and the context; either may be
    // null, which is tested before use.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(key.decoded.constData()), 32),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so no digest is named here, and the data must go through the
    // one-shot EVP_DigestVerify rather than in pieces.
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return false;
    }
    // Only 1 means a match; a mismatch gives 0 and other errors may give a negative value, so the
    // result must not be used as a boolean directly.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            static_cast<size_t>(signature.size()),
                            reinterpret_cast<const unsigned char*>(data.constData()),
                            static_cast<size_t>(data.size())) == 1;
}

} // namespace tessaly
