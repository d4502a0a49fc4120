#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tessaly {

// What the screens show of the self-updater: whether a newer version waits, its number, and
// whether the person chose to skip it. The version check itself fills it; until then nothing
// is ever available.
class UpdateState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY changed)
    Q_PROPERTY(QString newestVersion READ newestVersion NOTIFY changed)
    Q_PROPERTY(bool skipped READ skipped NOTIFY changed)
    Q_PROPERTY(bool mandatory READ mandatory NOTIFY changed)
public:
    static UpdateState* instance();
    static UpdateState* create(QQmlEngine*, QJSEngine*);

    bool updateAvailable() const { return m_updateAvailable; }
    QString newestVersion() const { return m_newestVersion; }
    bool skipped() const { return m_skipped; }
    bool mandatory() const { return m_mandatory; }

    void setAvailable(const QString& newestVersion, bool mandatory = false);
    Q_INVOKABLE void skip();
    void reset();

    // The update notice of the sign-in screens: `template` with every "%version" replaced.
    Q_INVOKABLE QString noticeText(const QString& noticeTemplate) const;
    // Opens the update dialog; the dialog comes with the self-updater, until then nothing opens.
    Q_INVOKABLE void showUpdateDialog();

Q_SIGNALS:
    void changed();
    void updateDialogRequested();

private:
    explicit UpdateState(QObject* parent = nullptr);
    bool m_updateAvailable = false;
    QString m_newestVersion;
    bool m_skipped = false;
    bool m_mandatory = false;
};

} // namespace tessaly
