#pragma once

#include <string>
#include <string_view>

namespace tessaly::service {

// Every text the service shows a user. Refusals name one of these; the wording lives in
// messages.cpp in English and German.
enum class Text {
    BadRequest,
    NotFound,
    MethodNotAllowed,
    PayloadTooLarge,
    InternalError,
    TooManyRequests,
    Replayed,
    SignInRequired,
    EmailMissing,
    EmailInvalid,
    EmailTaken,
    PasswordMissing,
    PasswordTooShort,
    PasswordRepeatMismatch,
    LoginFailed,
    TooManyAttempts, // {n}: seconds to wait
    AccountProtected,
    TooManyRegistrations,
    DeviceMissing,
    TextTooLong, // {n}: the most characters allowed
    VaultQuota,  // {n}: the most vaults an account may own
    EntryQuota,  // {n}: the most entries an account's vaults may hold
    FieldInvalid,
    VaultNameMissing,
    IconInvalid,
    VaultNotFound,
    OwnerOnly,
    EntryNameMissing,
    EntryUsernameMissing,
    EntryNotFound,
    SharingOff,
    JoinCodeUnknown,
    JoinOwnVault,
    JoinAlreadyMember,
    SharePasswordWrong,
    OwnPasswordMissing,
};

// True when the language part of an X-User-Locale value ("de", "de_DE", "DE_de", "de-AT") is
// German, whatever the case.
bool isGermanLocale(std::string_view locale);

// The text in German for a German locale, in English for any other (an empty one included);
// `number` stands in for "{n}" in the texts that have it.
std::string localizedText(std::string_view locale, Text text, std::size_t number = 0);

} // namespace tessaly::service
