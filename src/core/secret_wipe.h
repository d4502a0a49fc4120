#pragma once

#include <optional>
#include <protocol/wipe.h>
#include <QByteArray>
#include <QString>
#include <QStringView>
#include <string>

// Wiping Qt's texts. QString and QByteArray share their buffer between copies: a write through
// data() first makes a private copy, so wiping there would leave the shared original as it was.
// These wipe the buffer in place only when this object is its last holder. Otherwise the buffer
// waits in the late wipe until the other copies are gone. So the holders of a secret are best
// dropped from the outside in (views, models, caches, documents), and the record that owns it
// wipes last, at once.
namespace tessaly {

using protocol::wipe;

// Empties the text; its buffer, spare capacity included, is overwritten first when no other
// copy shares it. A buffer that another copy still shares goes to the late wipe below.
void wipe(QString& text);
void wipe(QByteArray& bytes);
void wipe(std::optional<QString>& text);

// The late wipe. A secret's last holder is not always our code: a JavaScript string, a text
// field's display copy or a request queued inside Qt frees its buffer as it is. So a buffer
// still shared when its holder wipes it is kept here by one more reference, and overwritten
// once that reference is the only one left. The buffers waiting are looked at again on a timer
// of the application's thread, more rarely the longer they wait, and whenever this is called.
// Returns how many buffers still wait for their other holders.
qsizetype wipeReleasedSecrets();
// Hands the buffer of a copy to the late wipe: what the text fields show and hold, for instance.
// Empty and static texts are ignored; a buffer already waiting is not taken twice.
void wipeWhenReleased(const QString& text);

// Puts `value` in place of the held secret, whose buffer is wiped unless another copy shares it;
// false, and nothing changed, when the two are equal.
bool replaceSecret(QString& held, const QString& value);

// Wipes what it holds when it goes, on every way out of a scope.
template <typename T>
class WipeOnExit {
public:
    explicit WipeOnExit(T& value) : m_value(value) {}
    ~WipeOnExit() { wipe(m_value); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    T& m_value;
};

// The text in UTF-8, written straight into the string: QString::toStdString() goes through a
// temporary QByteArray that would be freed without a wipe. The string's buffer is always on the
// heap, however short the text, so moving the string moves the buffer and leaves no bytes behind
// (a short string kept inside the object would be copied by a move, and its source left unwiped).
std::string utf8Of(QStringView text);

// "Bearer " and the token in UTF-8, for an authorisation header, built in one buffer so that no
// partial copy of the token is left behind.
QByteArray bearerValue(const QString& token);

} // namespace tessaly
