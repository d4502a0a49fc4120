/*
 * Carries an update from the check to the restart. check() fetches the archive, then the chosen
 * item's hash list and, with a public key set, its signature; the installed files are hashed in
 * the background and offer() stores the differences. download() works from that stored list,
 * writes the files below the update folder and tests each one on arrival. Once all have passed,
 * endDownload() leaves a list for the helper and sets the Downloaded phase, without which
 * restart() refuses to run. The steps are chained by callbacks.
 */
#include "desktop_updater_controller.h"

#include "http_exchange.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrentRun>
#include <QVariantMap>

Q_LOGGING_CATEGORY(lcUpdater, "tessaly.updater")

namespace tessaly {

namespace {

// Folders inside the update folder: the verified files, and the list the helper moves.
const QString filesFolder = QStringLiteral("files");
const QString readyFile = QStringLiteral("ready.txt");

// Gives the BLAKE2b-512 digest as Base64, the form fileArrived() compares with the hash list. A
// file that cannot be opened gives an empty string.
QString digestOfFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Blake2b_512);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toBase64());
}

} // namespace

const QStringList& UpdaterTexts::keys() {
    static const QStringList list{
        QStringLiteral("updater_updateAvailableText"),  QStringLiteral("updater_newVersionAvailableText"),
        QStringLiteral("updater_newVersionLongText"),   QStringLiteral("updater_downloadText"),
        QStringLiteral("updater_skipThisVersionText"),  QStringLiteral("updater_restartText"),
        QStringLiteral("updater_warningTitleText"),     QStringLiteral("updater_restartWarningText"),
        QStringLiteral("updater_warningCancelText"),    QStringLiteral("updater_warningConfirmText"),
        QStringLiteral("updater_downloadFailedText"),   QStringLiteral("updater_filesRejectedText"),
    };
    return list;
}

// Keys and members are matched by position alone: the key at index 3 fills the fourth member. A
// key that is moved, added or removed needs the same change in the struct and in this list.
// Without a lookup each text is its own key.
UpdaterTexts UpdaterTexts::fromLookup(const std::function<QString(const QString&)>& lookup) {
    const QStringList& k = keys();
    auto t = [&](int i) { return lookup ? lookup(k[i]) : k[i]; };
    return {t(0), t(1), t(2), t(3), t(4), t(5), t(6), t(7), t(8), t(9), t(10), t(11)};
}

DesktopUpdaterController::DesktopUpdaterController(Settings settings, UpdaterTexts texts, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)), m_texts(std::move(texts)) {}

DesktopUpdaterController::~DesktopUpdaterController() {
    abortDownloads();
}

void DesktopUpdaterController::setTexts(UpdaterTexts texts) {
    m_texts = std::move(texts);
    Q_EMIT changed();
}

QString DesktopUpdaterController::updateDir() const {
    return QDir(m_settings.appDir).filePath(QStringLiteral("update"));
}

QVariantList DesktopUpdaterController::releaseNotes() const {
    QVariantList notes;
    if (m_item) {
        for (const ReleaseChange& change : m_item->changes) {
            notes.append(QVariantMap{{QStringLiteral("type"), change.type},
                                     {QStringLiteral("message"), change.message}});
        }
    }
    return notes;
}

// Downloaded is tested first, so an update with no bytes to fetch still ends at 1.0. Before that,
// a total of 0 gives 0.0 instead of a division by zero.
double DesktopUpdaterController::progress() const {
    if (m_phase == Phase::Downloaded) {
        return 1.0;
    }
    return m_totalBytes == 0 ? 0.0 : static_cast<double>(m_receivedBytes) / static_cast<double>(m_totalBytes);
}

QString DesktopUpdaterController::failureText() const {
    switch (m_failure) {
    case Failure::Request:
        return m_texts.downloadFailed;
    case Failure::Mismatch:
        return m_texts.filesRejected;
    case Failure::None:
        break;
    }
    return {};
}

// Fills the "{}" marks from left to right. The search resumes behind the inserted value, so marks
// inside a value stay as they are: "{} {}" with "A{}" and "2" gives "A{} 2". Surplus values are
// dropped and surplus marks remain.
QString DesktopUpdaterController::fill(QString text, const QStringList& values) {
    qsizetype from = 0;
    for (const QString& value : values) {
        const qsizetype at = text.indexOf(QLatin1String("{}"), from);
        if (at < 0) {
            break;
        }
        text.replace(at, 2, value);
        from = at + value.size();
    }
    return text;
}

QString DesktopUpdaterController::megabytes(double kilobytes) {
    return QString::number(kilobytes / 1024.0, 'f', 2);
}

QString DesktopUpdaterController::availabilityLine() const {
    return fill(m_texts.newVersionAvailable, {m_appName, newestVersion()});
}

QString DesktopUpdaterController::explanationLine() const {
    return fill(m_texts.newVersionLong, {megabytes(downloadSizeKb())});
}

QString DesktopUpdaterController::progressLine() const {
    // The cast truncates, so 99.9 shows as 99% and 100% is not shown before progress() reaches
    // 1.0.
    const int percent = static_cast<int>(progress() * 100.0);
    return QString::number(percent) + QStringLiteral("% (") + megabytes(receivedKb()) +
           QStringLiteral(" MB / ") + megabytes(downloadSizeKb()) + QStringLiteral(" MB)");
}

HttpExchange::Request DesktopUpdaterController::getRequest(const QUrl& url, qint64 maxBytes) const {
    HttpExchange::Request request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"Connection", "close"}};
    request.tls = m_settings.tls;
    request.maxBodyBytes = maxBytes;
    return request;
}

// Hands `done` the body only for a complete answer with status 200; anything else arrives as
// nullopt, so callers have one failure case to handle.
void DesktopUpdaterController::fetch(const QUrl& url, qint64 maxBytes,
                                     std::function<void(std::optional<QByteArray>)> done) {
    if (!isAllowedUpdateUrl(url)) {
        qCWarning(lcUpdater) << "not following an update address that is neither https nor local:" << url;
        // Queued, so that a refused address is also answered after fetch() has returned, and not
        // at all once this object is gone.
        QMetaObject::invokeMethod(this, [done] { done(std::nullopt); }, Qt::QueuedConnection);
        return;
    }
    HttpExchange::start(
        getRequest(url, maxBytes),
        [self = QPointer(this), done = std::move(done)](HttpAnswer answer) {
            // The callbacks passed as `done` use the controller, so they must not run after its
            // destruction.
            if (!self) {
                return;
            }
            if (!answer.complete || answer.status != 200) {
                done(std::nullopt);
                return;
            }
            done(std::move(answer.body));
        },
        this);
}

void DesktopUpdaterController::check() {
    // The package manager owns these files and brings the next version; an offer here could
    // not be installed and would only hold up sign-in.
    if (QFileInfo::exists(QDir(m_settings.appDir).filePath(packageManagedMarker()))) {
        giveUp(QStringLiteral("this installation is updated by its package manager"));
        return;
    }
    const QUrl url(m_settings.archiveUrl, QUrl::StrictMode);
    if (m_settings.archiveUrl.isEmpty()) {
        giveUp(QStringLiteral("no update archive URL is set"));
        return;
    }
    fetch(url, m_settings.limits.archiveBytes,
          [this](std::optional<QByteArray> body) { checkArchive(std::move(body)); });
}

// Ends a check without an offer. The reason goes only to the log, but checkFinished is still
// emitted, so whoever waits for the check can go on.
void DesktopUpdaterController::giveUp(const QString& why) {
    qCInfo(lcUpdater).noquote() << "no update offered:" << why;
    Q_EMIT checkFinished();
}

void DesktopUpdaterController::checkArchive(std::optional<QByteArray> body) {
    if (!body) {
        giveUp(QStringLiteral("the update archive could not be fetched"));
        return;
    }
    QString error;
    const std::optional<UpdateArchive> archive = parseUpdateArchive(*body, &error);
    if (!archive) {
        giveUp(QStringLiteral("the update archive is malformed: ") + error);
        return;
    }
    const std::optional<UpdateItem> item =
        newestItem(*archive, m_settings.platform, m_settings.installedVersion);
    if (!item) {
        giveUp(QStringLiteral("no newer version for this platform"));
        return;
    }
    m_appName = archive->appName;
    const QUrl hashUrl = fileUrl(item->url, QStringLiteral("hashes.json"));
    // The item is copied into the callback because the local optional is gone by the time the
    // answer arrives.
    fetch(hashUrl, m_settings.limits.hashListBytes, [this, item = *item](std::optional<QByteArray> hashList) {
        if (!hashList) {
            giveUp(QStringLiteral("the hash list could not be fetched"));
            return;
        }
        // Without a configured key the hash list is used as fetched; with one, it is not parsed
        // until its signature has verified.
        if (m_settings.publicKey.isEmpty()) {
            checkHashList(item, *hashList);
            return;
        }
        fetch(fileUrl(item.url, QStringLiteral("hashes.json.sig")), m_settings.limits.signatureBytes,
              [this, item, list = *hashList](std::optional<QByteArray> signature) {
                  // Surrounding whitespace, such as a final newline in the signature file, is
                  // removed first because the strict decoding would reject it.
                  const auto raw = signature ? QByteArray::fromBase64Encoding(
                                                   signature->trimmed(), QByteArray::AbortOnBase64DecodingErrors)
                                             : QByteArray::FromBase64Result{};
                  // A default-constructed FromBase64Result counts as successfully decoded, so a
                  // missing signature needs its own test. The signature is verified over the
                  // list's bytes exactly as received.
                  if (!signature || !raw || !verifyEd25519(m_settings.publicKey, list, raw.decoded)) {
                      giveUp(QStringLiteral("the hash list's signature is missing or does not verify"));
                      return;
                  }
                  checkHashList(item, list);
              });
    });
}

void DesktopUpdaterController::checkHashList(const UpdateItem& item, const QByteArray& hashList) {
    QString error;
    const std::optional<QList<FileDigest>> published = parseHashList(hashList, m_settings.limits, &error);
    if (!published) {
        giveUp(QStringLiteral("the hash list is refused: ") + error);
        return;
    }
    // Reading and hashing every installed file takes a while: off the UI thread.
    auto* watcher = new QFutureWatcher<QList<FileDigest>>(this);
    // Connected before setFuture(), so the finished signal cannot be missed. The background task
    // gets copies of the folder and the list and does not touch the controller; the result is
    // handled back on the controller's thread.
    connect(watcher, &QFutureWatcher<QList<FileDigest>>::finished, this,
            [this, watcher, item, list = *published] {
                watcher->deleteLater();
                offer(m_appName, item, changedFiles(list, watcher->result()));
            });
    watcher->setFuture(QtConcurrent::run(&digestInstalled, m_settings.appDir, *published));
}

// The state is complete before either signal goes out, so a receiver of checkFinished already
// finds the item. An empty list of changed files is still an offer.
void DesktopUpdaterController::offer(const QString& appName, const UpdateItem& item,
                                     const QList<FileDigest>& changedList) {
    m_appName = appName;
    m_item = item;
    m_changed = changedList;
    // Reset first, so that a repeated offer does not add to the previous sum.
    m_totalBytes = 0;
    for (const FileDigest& file : m_changed) {
        m_totalBytes += file.length;
    }
    qCInfo(lcUpdater).noquote() << "offering version" << item.version << "with" << m_changed.size()
                                << "changed files";
    Q_EMIT changed();
    Q_EMIT checkFinished();
}

// A mandatory update cannot be skipped, and a second call emits nothing.
void DesktopUpdaterController::skip() {
    if (!m_item || m_item->mandatory || m_skipped) {
        return;
    }
    m_skipped = true;
    Q_EMIT changed();
}

// May be called again after a failure, but not while a download runs or after one has succeeded.
// It fetches the files offer() stored.
void DesktopUpdaterController::download() {
    if (!m_item || m_phase == Phase::Downloading || m_phase == Phase::Downloaded) {
        return;
    }
    // Files left by an earlier attempt must not mix with this one's.
    QDir(updateDir()).removeRecursively();
    const QDir files(QDir(updateDir()).filePath(filesFolder));
    m_phase = Phase::Downloading;
    m_failure = Failure::None;
    m_receivedBytes = 0;
    m_receivedPerFile.clear();
    // Set to the full count before the first request starts, so that the count reaches 0 only with
    // the last file.
    m_pending = m_changed.size();
    // Parent of the open files and the requests of this attempt: deleting it ends them together.
    m_downloadOwner = new QObject(this);
    Q_EMIT changed();
    if (!files.mkpath(QStringLiteral("."))) {
        endDownload(Failure::Request);
        return;
    }
    // With no file to wait for, no answer would ever finish the download, so it ends here, with an
    // empty list for the helper.
    if (m_changed.isEmpty()) {
        endDownload(Failure::None);
        return;
    }
    for (const FileDigest& file : m_changed) {
        const QUrl url = fileUrl(m_item->url, file.path);
        const QString target = files.filePath(file.path);
        auto* sink = new QFile(target, m_downloadOwner);
        // A path such as "lib/a.dat" needs its subfolder before the file can be opened. One file
        // that cannot be set up ends the whole download, including requests already started.
        if (!isAllowedUpdateUrl(url) || !QDir().mkpath(QFileInfo(target).path()) ||
            !sink->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            endDownload(Failure::Request);
            return;
        }
        // A longer file is not this file: the request ends there.
        HttpExchange::Request request = getRequest(url, file.length);
        request.bodySink = sink;
        // `bytes` is taken as the file's running total, so only the growth is added: reports of
        // 100 and then 250 add 100 and 150. The map keeps the last report for each path, since
        // several files arrive side by side.
        request.bodyProgress = [this, path = file.path](qint64 bytes) {
            m_receivedBytes += bytes - m_receivedPerFile.value(path);
            m_receivedPerFile.insert(path, bytes);
            Q_EMIT changed();
        };
        // Each answer remembers the owner of its own attempt. After that owner is deleted `sink`
        // is gone too, and a late answer must not count towards a retry.
        auto owner = QPointer<QObject>(m_downloadOwner);
        HttpExchange::start(
            std::move(request),
            [this, owner, sink, file](HttpAnswer answer) {
                if (!owner) {
                    return; // a download that already ended
                }
                // Closing writes out what the file still buffers; the size and digest are then
                // read from the disk.
                sink->close();
                fileArrived(file, answer.complete && answer.status == 200);
            },
            m_downloadOwner);
    }
}

void DesktopUpdaterController::fileArrived(const FileDigest& file, bool complete) {
    if (m_phase != Phase::Downloading) {
        return;
    }
    if (!complete) {
        endDownload(Failure::Request);
        return;
    }
    const QString path = QDir(QDir(updateDir()).filePath(filesFolder)).filePath(file.path);
    // The cheap length test comes first, so a file of the wrong size is not hashed.
    if (QFileInfo(path).size() != file.length || digestOfFile(path) != file.hash) {
        endDownload(Failure::Mismatch);
        return;
    }
    if (--m_pending == 0) {
        endDownload(Failure::None);
    }
}

void DesktopUpdaterController::abortDownloads() {
    delete m_downloadOwner; // ends the requests still on the way, closes the files
    m_downloadOwner = nullptr;
}

// Both outcomes of a download end here. Success counts only once the list for the helper is
// written; otherwise it turns into a failure and the update folder is removed.
void DesktopUpdaterController::endDownload(Failure failure) {
    abortDownloads();
    if (failure == Failure::None) {
        // The helper moves exactly these files, one "/"-separated path a line.
        QByteArray text;
        for (const FileDigest& file : m_changed) {
            text += file.path.toUtf8() + '\n';
        }
        // QSaveFile puts the list in place only on commit(), so a partly written one never appears
        // under the final name.
        QSaveFile ready(QDir(updateDir()).filePath(readyFile));
        if (ready.open(QIODevice::WriteOnly) && ready.write(text) == text.size() && ready.commit()) {
            m_phase = Phase::Downloaded;
            m_failure = Failure::None;
            Q_EMIT changed();
            return;
        }
        failure = Failure::Request;
    }
    // Nothing half-downloaded stays behind; the next start offers the version again.
    QDir(updateDir()).removeRecursively();
    qCWarning(lcUpdater) << (failure == Failure::Mismatch ? "a downloaded file did not match the hash list"
                                                          : "a download request failed");
    // This phase lets download() start again, and the zeroed byte count takes the progress back to
    // 0.
    m_phase = Phase::Failed;
    m_failure = failure;
    m_receivedBytes = 0;
    Q_EMIT changed();
}

// Returns true only when the helper was started. Quitting comes after that, so a failed start
// leaves the program running and the downloaded files in place.
bool DesktopUpdaterController::restart() {
    if (m_phase != Phase::Downloaded || !m_settings.startHelper) {
        return false;
    }
    const QDir appDir(m_settings.appDir);
    QString helper = appDir.filePath(QStringLiteral("tessaly-updater"));
#ifdef Q_OS_WIN
    helper += QStringLiteral(".exe");
#endif
    // Passed relative to the installation folder: "/opt/x/bin/app" in "/opt/x" becomes "bin/app".
    // A configured executable is passed unchanged.
    const QString exe = m_settings.executable.isEmpty()
                            ? appDir.relativeFilePath(QCoreApplication::applicationFilePath())
                            : m_settings.executable;
    // A process id of 0 in the settings stands for this process.
    const qint64 pid = m_settings.processId != 0 ? m_settings.processId : QCoreApplication::applicationPid();
    const QStringList arguments{QStringLiteral("--app-dir"), appDir.absolutePath(), QStringLiteral("--wait-pid"),
                                QString::number(pid), QStringLiteral("--exe"), exe};
    if (!m_settings.startHelper(helper, arguments)) {
        qCWarning(lcUpdater) << "the restart helper could not be started:" << helper;
        return false;
    }
    if (m_settings.quit) {
        m_settings.quit();
    }
    return true;
}

} // namespace tessaly
