#pragma once

#include "http_exchange.h"
#include "update_check.h"

#include <functional>
#include <optional>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QVariantList>

namespace tessaly {

// The texts the updater shows, looked up from their translation keys.
struct UpdaterTexts {
    QString updateAvailable;     // dialog title, card heading
    QString newVersionAvailable; // "{}" application name, "{}" newest version
    QString newVersionLong;      // "{}" download size in MB
    QString download;
    QString skipThisVersion;
    QString restart;
    QString warningTitle;
    QString restartWarning;
    QString warningCancel;
    QString warningConfirm;
    QString downloadFailed;      // a request failed or was cut
    QString filesRejected;       // a downloaded file did not match its length or digest

    // The translation keys, in the order of the fields above.
    static const QStringList& keys();
    static UpdaterTexts fromLookup(const std::function<QString(const QString&)>& lookup);
};

// The self-updater: checks the update archive once, offers the newest version, downloads its
// changed files into "update" inside the application folder, checks each against the hash
// list, and hands them to the restart helper.
class DesktopUpdaterController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY changed)
    Q_PROPERTY(QString newestVersion READ newestVersion NOTIFY changed)
    Q_PROPERTY(QString appName READ appName NOTIFY changed)
    Q_PROPERTY(bool mandatory READ mandatory NOTIFY changed)
    Q_PROPERTY(QVariantList releaseNotes READ releaseNotes NOTIFY changed)
    Q_PROPERTY(double downloadSizeKb READ downloadSizeKb NOTIFY changed)
    Q_PROPERTY(bool skipped READ skipped NOTIFY changed)
    Q_PROPERTY(bool downloading READ downloading NOTIFY changed)
    Q_PROPERTY(bool downloaded READ downloaded NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(double receivedKb READ receivedKb NOTIFY changed)
    Q_PROPERTY(QString failureText READ failureText NOTIFY changed)

public:
    struct Settings {
        QString archiveUrl;
        QString publicKey; // Ed25519, Base64; empty: hash lists are taken unsigned
        QString appDir;
        qint64 installedVersion = 0;
        QString platform = updatePlatform();
        std::optional<QSslConfiguration> tls;
        UpdateLimits limits;
        // The program the helper starts once the files are in, relative to appDir, and the
        // process it waits for first; empty and 0: this program and this process.
        QString executable;
        qint64 processId = 0;
        // Starts the restart helper with these arguments; true when it started.
        std::function<bool(const QString& program, const QStringList& arguments)> startHelper;
        // Ends this run once the helper has started.
        std::function<void()> quit;
    };

    explicit DesktopUpdaterController(Settings settings, UpdaterTexts texts, QObject* parent = nullptr);
    ~DesktopUpdaterController() override;

    // Runs the version check once; `checkFinished` follows whatever the outcome.
    void check();

    bool updateAvailable() const { return m_item.has_value(); }
    QString newestVersion() const { return m_item ? m_item->version : QString(); }
    QString appName() const { return m_appName; }
    bool mandatory() const { return m_item && m_item->mandatory; }
    QVariantList releaseNotes() const;
    double downloadSizeKb() const { return static_cast<double>(m_totalBytes) / 1024.0; }
    bool skipped() const { return m_skipped; }
    bool downloading() const { return m_phase == Phase::Downloading; }
    bool downloaded() const { return m_phase == Phase::Downloaded; }
    double progress() const;
    double receivedKb() const { return static_cast<double>(m_receivedBytes) / 1024.0; }
    QString failureText() const;
    // The files that differ from the installation: what a download fetches.
    const QList<FileDigest>& changedList() const { return m_changed; }

    const UpdaterTexts& texts() const { return m_texts; }
    void setTexts(UpdaterTexts texts);

    // The lines built from the texts and the state.
    QString availabilityLine() const;
    QString explanationLine() const;
    // "42% (1.00 MB / 2.40 MB)".
    QString progressLine() const;

    // Sets the state a check that found `item` would set: offered, with these changed files.
    void offer(const QString& appName, const UpdateItem& item, const QList<FileDigest>& changedList);

    void download();
    void skip();
    // Starts the helper with the downloaded files and ends this run; only after a download.
    bool restart();

    QString updateDir() const;

    // A file in the application folder saying that a package manager installed it and keeps it
    // up to date: the check then offers nothing.
    static QString packageManagedMarker() { return QStringLiteral("package-managed"); }

    // "{}" replaced by `values` from left to right.
    static QString fill(QString text, const QStringList& values);
    static QString megabytes(double kilobytes);

Q_SIGNALS:
    void changed();
    void checkFinished();

private:
    enum class Phase { Idle, Downloading, Downloaded, Failed };
    enum class Failure { None, Request, Mismatch };

    HttpExchange::Request getRequest(const QUrl& url, qint64 maxBytes) const;
    void fetch(const QUrl& url, qint64 maxBytes, std::function<void(std::optional<QByteArray>)> done);
    void checkArchive(std::optional<QByteArray> body);
    void checkHashList(const UpdateItem& item, const QByteArray& hashList);
    void fileArrived(const FileDigest& file, bool complete);
    void endDownload(Failure failure);
    void abortDownloads();
    void giveUp(const QString& why);

    Settings m_settings;
    UpdaterTexts m_texts;
    QString m_appName;
    std::optional<UpdateItem> m_item;
    QList<FileDigest> m_changed;
    qint64 m_totalBytes = 0;
    bool m_skipped = false;
    Phase m_phase = Phase::Idle;
    Failure m_failure = Failure::None;
    QHash<QString, qint64> m_receivedPerFile;
    qint64 m_receivedBytes = 0;
    qsizetype m_pending = 0;
    // Parent of the requests and files of a download; deleting it ends them.
    QObject* m_downloadOwner = nullptr;
};

} // namespace tessaly
