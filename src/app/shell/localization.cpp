/*
 * Passes QML's language questions and choices on to the attached controller and keeps a map of all
 * texts for bindings. A change in the controller leads to rebuild(), which refills the map and
 * then emits the one signal that all properties share. Until attach() has been given a controller,
 * the getters return empty values, -1 or the key itself.
 */
#include "shell/localization.h"

#include <language_controller.h>
#include <QJSEngine>
#include <QSet>

namespace tessaly {

Localization::Localization(QObject* parent) : QObject(parent) {}

Localization* Localization::instance() {
    static Localization* localization = new Localization();
    return localization;
}

Localization* Localization::create(QQmlEngine*, QJSEngine*) {
    Localization* localization = instance();
    // Without this the QML engine would take ownership and delete the shared instance along with
    // itself.
    QJSEngine::setObjectOwnership(localization, QJSEngine::CppOwnership);
    return localization;
}

void Localization::attach(LocalizationController* controller) {
    // Drops the old controller's signal first, so that it can no longer trigger a rebuild.
    if (m_controller) {
        disconnect(m_controller, nullptr, this, nullptr);
    }
    m_controller = controller;
    if (m_controller) {
        connect(m_controller, &LocalizationController::changed, this, &Localization::rebuild);
    }
    rebuild();
}

void Localization::rebuild() {
    m_texts.clear();
    if (m_controller && m_controller->messages()) {
        // A set, because the same key may stand in several tables.
        QSet<QString> keys;
        const TranslationTables& tables = m_controller->messages()->keys();
        for (auto table = tables.cbegin(); table != tables.cend(); ++table) {
            for (auto it = table->cbegin(); it != table->cend(); ++it) {
                keys.insert(it.key());
            }
        }
        for (const QString& key : keys) {
            m_texts.insert(key, m_controller->text(key));
        }
    }
    // Emitted even without a controller, so that bindings let go of the old texts.
    Q_EMIT changed();
}

QString Localization::localeText() const {
    return m_controller ? m_controller->localeText() : QString();
}

QString Localization::languageCode() const {
    return m_controller ? m_controller->languageCode() : QString();
}

QVariantList Localization::languages() const {
    return m_controller ? m_controller->languageEntries() : QVariantList();
}

int Localization::selectedLanguageIndex() const {
    return m_controller ? m_controller->selectedLanguageIndex() : -1;
}

QString Localization::text(const QString& key) const {
    return m_controller ? m_controller->text(key) : key;
}

void Localization::chooseLanguage(int index) {
    if (m_controller) {
        m_controller->chooseLanguage(index);
    }
}

void Localization::chooseLanguageCode(const QString& languageCode) {
    if (m_controller) {
        m_controller->chooseLanguageCode(languageCode);
    }
}

} // namespace tessaly
