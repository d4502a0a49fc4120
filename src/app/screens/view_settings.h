#pragma once

#include <observable.h>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <QVariantList>

namespace tessaly {

// The settings screen: account details, language and theme. Nothing here calls the service;
// the theme and the language are persisted in the key-value store.
class ViewSettings : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Filled once when the screen opens.
    Q_PROPERTY(QString email READ email CONSTANT)
    Q_PROPERTY(QString registeredSince READ registeredSince NOTIFY textsChanged)
    Q_PROPERTY(bool darkMode READ darkMode WRITE setDarkMode NOTIFY darkModeChanged)
    // One map per language: languageName, languageCode, countryCode, enabled (the current one
    // is disabled).
    Q_PROPERTY(QVariantList languages READ languages NOTIFY languagesChanged)
    Q_PROPERTY(int currentLanguageIndex READ currentLanguageIndex NOTIFY languagesChanged)
    // An update waits and the person has not skipped it.
    Q_PROPERTY(bool showUpdateCard READ showUpdateCard NOTIFY showUpdateCardChanged)
public:
    explicit ViewSettings(QObject* parent = nullptr);
    ~ViewSettings() override;

    QString email() const { return m_email; }
    QString registeredSince() const;
    bool darkMode() const;
    // Switches the whole application's theme at once and persists the choice.
    void setDarkMode(bool dark);
    QVariantList languages() const;
    int currentLanguageIndex() const;
    bool showUpdateCard() const;

    // The local calendar date of an instant, "yyyy-MM-dd".
    static QString localDate(qint64 msSinceEpoch);

    // The language drop-down's choice, by its position in `languages`.
    Q_INVOKABLE void chooseLanguage(int index);
    // The back button: always the vault list, whatever was shown before.
    Q_INVOKABLE void back();

Q_SIGNALS:
    void textsChanged();
    void darkModeChanged();
    void languagesChanged();
    void showUpdateCardChanged();
    // The theme choice reached the disk (ok) or the rewrite failed.
    void darkModeSaved(bool ok);

private:
    QString m_email;
    Observable<bool>::ListenerId m_themeListener = 0;
};

} // namespace tessaly
