#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <QVariantList>
#include <QVariantMap>

class QQmlEngine;
class QJSEngine;

namespace tessaly {

class LocalizationController;

// The language controller as QML sees it. `texts` holds every known key's text in the current
// language (after the fallbacks), so a binding that reads it is re-evaluated on a switch;
// QML looks keys up through Tr.t(key), which also shows a key no table has as the key itself.
class Localization : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
    Q_PROPERTY(QString localeText READ localeText NOTIFY changed)
    Q_PROPERTY(QString languageCode READ languageCode NOTIFY changed)
    // One map per selectable language: languageName, languageCode, countryCode, enabled.
    Q_PROPERTY(QVariantList languages READ languages NOTIFY changed)
    Q_PROPERTY(int selectedLanguageIndex READ selectedLanguageIndex NOTIFY changed)
public:
    static Localization* instance();
    static Localization* create(QQmlEngine*, QJSEngine*);

    // The controller of this run; tests attach their own.
    void attach(LocalizationController* controller);
    LocalizationController* controller() const { return m_controller; }

    QVariantMap texts() const { return m_texts; }
    QString localeText() const;
    QString languageCode() const;
    QVariantList languages() const;
    int selectedLanguageIndex() const;

    Q_INVOKABLE QString text(const QString& key) const;
    // The corner chooser: by the entry's country code.
    Q_INVOKABLE void chooseLanguage(int index);
    // The settings drop-down: by language code.
    Q_INVOKABLE void chooseLanguageCode(const QString& languageCode);

Q_SIGNALS:
    void changed();

private:
    explicit Localization(QObject* parent = nullptr);
    void rebuild();

    LocalizationController* m_controller = nullptr;
    QVariantMap m_texts;
};

} // namespace tessaly
