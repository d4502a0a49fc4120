#pragma once

#include <QString>
#include <QtGlobal>

namespace tessaly {

// A key of the persisted store together with the type of its value, so that every reader and
// writer of a key agrees on both its spelling and what it holds.
template <typename T> struct StoreKey {
    const char* name;

    QString text() const { return QString::fromLatin1(name); }
};

// Every key the program keeps in the store, declared once.
namespace storeKeys {
// The session token, protected at rest (see Storage::authToken).
inline constexpr StoreKey<QString> authToken{"authToken"};
// When the stored session was signed in, ms since the epoch.
inline constexpr StoreKey<qint64> authTokenSign{"authTokenSign"};
inline constexpr StoreKey<bool> keepLoggedIn{"keepLoggedIn"};
inline constexpr StoreKey<bool> useDarkTheme{"useDarkTheme"};
inline constexpr StoreKey<QString> languageCode{"language_code"};
inline constexpr StoreKey<QString> countryCode{"country_code"};
} // namespace storeKeys

} // namespace tessaly
