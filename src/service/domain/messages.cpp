/*
 * Turns a Text value into the sentence shown to the user. localizedText fetches the English and
 * German wording as a pair, lets isGermanLocale choose between them and then fills in the number
 * where the sentence has a place for it. There is no shared state, so calls from several threads
 * do not affect each other. A new Text value needs its case in wording, with both languages filled
 * in.
 */
#include "service/domain/messages.h"

#include <cctype>

namespace tessaly::service {

namespace {

// Points at string literals, which live as long as the program, so a Wording can be returned and
// copied freely.
struct Wording {
    const char* english;
    const char* german;
};

// The switch has no default, so compilers that check enum switches can warn about a Text value
// without a case. The placeholder has to be spelled exactly "{n}" in both languages, since
// localizedText searches for those three characters in whichever one it picked.
Wording wording(Text text) {
    switch (text) {
    case Text::BadRequest:
        return {"The request could not be read.", "Die Anfrage konnte nicht gelesen werden."};
    case Text::NotFound:
        return {"This address does not exist.", "Diese Adresse gibt es nicht."};
    case Text::MethodNotAllowed:
        return {"This action is not possible here.", "Diese Aktion ist hier nicht möglich."};
    case Text::PayloadTooLarge:
        return {"The request is too large.", "Die Anfrage ist zu groß."};
    case Text::InternalError:
        return {"Something went wrong on the server. Please try again later.",
                "Auf dem Server ist ein Fehler aufgetreten. Bitte versuchen Sie es später erneut."};
    case Text::TooManyRequests:
        return {"Too many requests at once. Please try again in a moment.",
                "Zu viele Anfragen auf einmal. Bitte versuchen Sie es gleich noch einmal."};
    case Text::Replayed:
        return {"This request has already been received.", "Diese Anfrage ist bereits eingegangen."};
    case Text::SignInRequired:
        return {"Your session has ended. Please sign in again.",
                "Ihre Sitzung ist beendet. Bitte melden Sie sich erneut an."};
    case Text::EmailMissing:
        return {"Please enter your e-mail address.", "Bitte geben Sie Ihre E-Mail-Adresse ein."};
    case Text::EmailInvalid:
        return {"Please enter a valid e-mail address.", "Bitte geben Sie eine gültige E-Mail-Adresse ein."};
    case Text::EmailTaken:
        return {"An account with this e-mail address already exists.",
                "Für diese E-Mail-Adresse gibt es bereits ein Konto."};
    case Text::PasswordMissing:
        return {"Please enter your password.", "Bitte geben Sie Ihr Passwort ein."};
    // The 8 is part of both sentences and is not filled in from `number`. If the minimum length
    // changes, both have to be edited by hand.
    case Text::PasswordTooShort:
        return {"The password must be at least 8 characters long.",
                "Das Passwort muss mindestens 8 Zeichen lang sein."};
    case Text::PasswordRepeatMismatch:
        return {"The passwords do not match.", "Die Passwörter stimmen nicht überein."};
    // Names both possible causes at once, so the answer does not tell whether the e-mail address
    // has an account.
    case Text::LoginFailed:
        return {"The e-mail address or the password is wrong.", "E-Mail-Adresse oder Passwort ist falsch."};
    // The unit "s" is written into the sentence, so the number has to be passed in seconds.
    case Text::TooManyAttempts:
        return {"Too many failed sign-in attempts. Please wait {n} s and try again.",
                "Zu viele fehlgeschlagene Anmeldeversuche. Bitte warten Sie {n} s und versuchen Sie es dann "
                "erneut."};
    case Text::AccountProtected:
        return {
            "This account is being guessed at from elsewhere. For now it can only be signed in to from a "
            "device that has been signed in to it before. Please use such a device or try again later.",
            "Für dieses Konto wird gerade von anderswo ein Passwort geraten. Vorerst ist die Anmeldung nur "
            "von einem Gerät möglich, das schon einmal bei diesem Konto angemeldet war. Bitte verwenden "
            "Sie ein solches Gerät oder versuchen Sie es später erneut."};
    case Text::TooManyRegistrations:
        return {"Too many accounts have been created from your network. Please try again later.",
                "Aus Ihrem Netzwerk wurden zu viele Konten angelegt. Bitte versuchen Sie es später erneut."};
    case Text::DeviceMissing:
        return {"This device could not be identified. Please restart the app.",
                "Dieses Gerät konnte nicht erkannt werden. Bitte starten Sie die App neu."};
    case Text::TextTooLong:
        return {"This text is too long: at most {n} characters are possible.",
                "Dieser Text ist zu lang: Möglich sind höchstens {n} Zeichen."};
    case Text::VaultQuota:
        return {"An account can own at most {n} vaults.", "Ein Konto kann höchstens {n} Tresore besitzen."};
    case Text::EntryQuota:
        return {"The vaults of this vault's owner hold the most entries an account can have ({n}).",
                "Die Tresore des Eigentümers dieses Tresors enthalten bereits die höchstmögliche Zahl von "
                "Einträgen ({n})."};
    case Text::FieldInvalid:
        return {"This value is not valid.", "Dieser Wert ist ungültig."};
    case Text::VaultNameMissing:
        return {"Please enter a name for the vault.", "Bitte geben Sie einen Namen für den Tresor ein."};
    case Text::IconInvalid:
        return {"Please choose one of the offered icons.", "Bitte wählen Sie eines der angebotenen Symbole."};
    // One sentence for a missing vault and for one the user may not open, so the answer does not
    // reveal that a vault exists.
    case Text::VaultNotFound:
        return {"This vault does not exist or you have no access to it.",
                "Diesen Tresor gibt es nicht, oder Sie haben keinen Zugriff darauf."};
    case Text::OwnerOnly:
        return {"Only the owner of this vault can do this.",
                "Nur der Eigentümer dieses Tresors kann das tun."};
    case Text::EntryNameMissing:
        return {"Please enter a name for the entry.", "Bitte geben Sie einen Namen für den Eintrag ein."};
    case Text::EntryUsernameMissing:
        return {"Please enter a user name.", "Bitte geben Sie einen Benutzernamen ein."};
    case Text::EntryNotFound:
        return {"This entry no longer exists.", "Diesen Eintrag gibt es nicht mehr."};
    case Text::SharingOff:
        return {"Sharing is switched off for this vault.",
                "Die Freigabe ist für diesen Tresor ausgeschaltet."};
    case Text::JoinCodeUnknown:
        return {"There is no shared vault with this join code.",
                "Zu diesem Beitrittscode gibt es keinen geteilten Tresor."};
    case Text::JoinOwnVault:
        return {"This is your own vault.", "Das ist Ihr eigener Tresor."};
    case Text::JoinAlreadyMember:
        return {"You have already joined this vault.", "Sie sind diesem Tresor bereits beigetreten."};
    // Wrong and expired share passwords get the same sentence, so a guess that was once right is
    // not confirmed.
    case Text::SharePasswordWrong:
        return {"The share password is wrong or has expired.",
                "Das Freigabepasswort ist falsch oder abgelaufen."};
    case Text::OwnPasswordMissing:
        return {"This vault needs an access password of your own. Please choose one.",
                "Dieser Tresor braucht ein eigenes Zugangspasswort. Bitte legen Sie eines fest."};
    }
    // Reached only by a value outside the enum or without a case. Empty strings rather than null
    // pointers, because localizedText builds a std::string from the result.
    return {"", ""};
}

} // namespace

bool isGermanLocale(std::string_view locale) {
    // The language part ends at the first separator: "de_DE.UTF-8" gives 2 and thus "de". Without
    // a separator the result is npos, and substr then takes the whole value.
    const auto end = locale.find_first_of("_-.@");
    const std::string_view language = locale.substr(0, end);
    // The length is checked first, so an empty locale never reaches the indexing and "deu" is not
    // taken for German. The casts are needed because std::tolower is undefined for negative
    // values, which a plain char can hold for non-ASCII bytes.
    return language.size() == 2 && std::tolower(static_cast<unsigned char>(language[0])) == 'd' &&
           std::tolower(static_cast<unsigned char>(language[1])) == 'e';
}

// For example, Text::TextTooLong with locale "de-AT" and number 200 gives "Dieser Text ist zu
// lang: Möglich sind höchstens 200 Zeichen." A text that has the placeholder shows 0 if the caller
// leaves the number out; a text without it ignores the number.
std::string localizedText(std::string_view locale, Text text, std::size_t number) {
    const Wording w = wording(text);
    std::string out = isGermanLocale(locale) ? w.german : w.english;
    // Only the first placeholder is replaced, so a wording can hold just one. The 3 is the length
    // of "{n}".
    if (const auto at = out.find("{n}"); at != std::string::npos)
        out.replace(at, 3, std::to_string(number));
    return out;
}

} // namespace tessaly::service
