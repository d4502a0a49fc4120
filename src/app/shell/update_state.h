#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tessaly {

class DesktopUpdaterController;

// The self-updater as the screens see it: the notice, the dots, the update dialog and the card
// bind to it, and their buttons call it. It follows the controller API::_initUpdater() made;
// without one (tests, the screenshots tool) it keeps a controller of its own that nothing
// checks, which setAvailable() fills.
class UpdateState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY changed)
    Q_PROPERTY(QString newestVersion READ newestVersion NOTIFY changed)
    Q_PROPERTY(bool skipped READ skipped NOTIFY changed)
    Q_PROPERTY(bool mandatory READ mandatory NOTIFY changed)
    Q_PROPERTY(bool downloading READ downloading NOTIFY changed)
    Q_PROPERTY(bool downloaded READ downloaded NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(QVariantList releaseNotes READ releaseNotes NOTIFY changed)
    // The dialog's and the card's lines and button texts, in the current language.
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString availabilityLine READ availabilityLine NOTIFY changed)
    Q_PROPERTY(QString explanationLine READ explanationLine NOTIFY changed)
    Q_PROPERTY(QString progressLine READ progressLine NOTIFY changed)
    Q_PROPERTY(QString failureLine READ failureLine NOTIFY changed)
    Q_PROPERTY(QString downloadText READ downloadText NOTIFY changed)
    Q_PROPERTY(QString skipText READ skipText NOTIFY changed)
    Q_PROPERTY(QString restartText READ restartText NOTIFY changed)
    Q_PROPERTY(QString warningTitle READ warningTitle NOTIFY changed)
    Q_PROPERTY(QString warningText READ warningText NOTIFY changed)
    Q_PROPERTY(QString warningCancelText READ warningCancelText NOTIFY changed)
    Q_PROPERTY(QString warningConfirmText READ warningConfirmText NOTIFY changed)
public:
    static UpdateState* instance();
    static UpdateState* create(QQmlEngine*, QJSEngine*);

    // Follows `controller` (null: a controller of its own again).
    void attach(DesktopUpdaterController* controller);
    DesktopUpdaterController* controller() const;

    bool updateAvailable() const;
    QString newestVersion() const;
    bool skipped() const;
    bool mandatory() const;
    bool downloading() const;
    bool downloaded() const;
    double progress() const;
    QVariantList releaseNotes() const;
    QString title() const;
    QString availabilityLine() const;
    QString explanationLine() const;
    QString progressLine() const;
    QString failureLine() const;
    QString downloadText() const;
    QString skipText() const;
    QString restartText() const;
    QString warningTitle() const;
    QString warningText() const;
    QString warningCancelText() const;
    QString warningConfirmText() const;

    // Offers `newestVersion` as a finished check would, with no changed files; for tests and
    // the screenshots.
    void setAvailable(const QString& newestVersion, bool mandatory = false);
    // Back to a controller of its own with nothing offered.
    void reset();

    Q_INVOKABLE void skip();
    Q_INVOKABLE void download();
    Q_INVOKABLE void restart();

    // The update notice of the sign-in screens: `template` with every "%version" replaced.
    Q_INVOKABLE QString noticeText(const QString& noticeTemplate) const;
    // Gives the updater its texts again; the root does so a second after it starts.
    Q_INVOKABLE void refreshTexts();
    // Asks the root to open the update dialog.
    Q_INVOKABLE void showUpdateDialog();

Q_SIGNALS:
    void changed();
    void updateDialogRequested();

private:
    explicit UpdateState(QObject* parent = nullptr);
    DesktopUpdaterController& c() const;

    QPointer<DesktopUpdaterController> m_controller;
    DesktopUpdaterController* m_own = nullptr;
    QMetaObject::Connection m_connection;
};

} // namespace tessaly
