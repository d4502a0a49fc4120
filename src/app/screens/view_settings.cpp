/*
 * Connects the settings screen to three application-wide sources: the theme value in Storage,
 * Localization and UpdateState. The constructor subscribes to each and passes their changes on as
 * this object's own signals, while the getters read the source at each call and keep no copy. Only
 * the email is taken once, at construction.
 */
#include "screens/view_settings.h"

#include "shell/app_routes.h"
#include "shell/localization.h"
#include "shell/update_state.h"

#include <key_value_store.h>
#include <QDateTime>
#include <QDebug>
#include <storage.h>

namespace tessaly {

ViewSettings::ViewSettings(QObject* parent)
    : QObject(parent), m_email(Storage::userEmail.value_or(QString())) {
    m_themeListener =
        Storage::appThemeDarkMode.addListener([this](const bool&) { Q_EMIT darkModeChanged(); });
    connect(Localization::instance(), &Localization::changed, this, [this] {
        Q_EMIT textsChanged();
        Q_EMIT languagesChanged();
    });
    connect(UpdateState::instance(), &UpdateState::changed, this, &ViewSettings::showUpdateCardChanged);
}

ViewSettings::~ViewSettings() {
    // The theme listener captures this and is not a Qt connection, so nothing drops it
    // automatically; left in place, it would be called on a destroyed screen. The connect() calls
    // end with the object.
    Storage::appThemeDarkMode.removeListener(m_themeListener);
}

// For example, 23:30 UTC on 9 March 2024 in a zone one hour ahead formats as "2024-03-10T00:30:00"
// and returns "2024-03-10".
QString ViewSettings::localDate(qint64 msSinceEpoch) {
    // The ISO form up to its "T": the date in local time, whatever the date in UTC is.
    const QString iso = QDateTime::fromMSecsSinceEpoch(msSinceEpoch, Qt::LocalTime).toString(Qt::ISODate);
    return iso.section(QLatin1Char('T'), 0, 0);
}

QString ViewSettings::registeredSince() const {
    QString text = Localization::instance()->text(QStringLiteral("info_text_settings_registered_since"));
    // The two characters of the "{}" placeholder give way to the date, or to nothing when the
    // creation time is unknown. A translation without the placeholder is shown as it is.
    const qsizetype at = text.indexOf(QStringLiteral("{}"));
    if (at >= 0) {
        const QString date = Storage::userCreatedAt ? localDate(*Storage::userCreatedAt) : QString();
        text.replace(at, 2, date);
    }
    return text;
}

bool ViewSettings::darkMode() const {
    return Storage::appThemeDarkMode.value();
}

void ViewSettings::setDarkMode(bool dark) {
    // When set() returns false nothing is written and darkModeSaved() is not emitted.
    if (!Storage::appThemeDarkMode.set(dark)) {
        return;
    }
    KeyValueStore& store = Storage::store();
    store.write(storeKeys::useDarkTheme, dark);
    store.save();
    // The theme has already switched by now, so a failed write leaves the new look in place and is
    // reported only by the log and the signal.
    store.whenSaved(this, [this](bool ok) {
        if (!ok) {
            qWarning() << "The theme choice could not be written to disk";
        }
        Q_EMIT darkModeSaved(ok);
    });
}

QVariantList ViewSettings::languages() const {
    return Localization::instance()->languages();
}

int ViewSettings::currentLanguageIndex() const {
    return Localization::instance()->selectedLanguageIndex();
}

bool ViewSettings::showUpdateCard() const {
    const UpdateState* state = UpdateState::instance();
    return state->updateAvailable() && !state->skipped();
}

void ViewSettings::chooseLanguage(int index) {
    const QVariantList entries = languages();
    // This also catches -1, the index a Qt combo box has when nothing is selected.
    if (index < 0 || index >= entries.size()) {
        return;
    }
    // The current language is offered disabled; choosing it changes nothing.
    Localization::instance()->chooseLanguageCode(
        entries.at(index).toMap().value(QStringLiteral("languageCode")).toString());
}

void ViewSettings::back() {
    RouteHelper::goTo(QStringLiteral("/vaults"));
}

} // namespace tessaly
