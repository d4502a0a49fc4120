#pragma once

#include <optional>
#include <protocol/wipe.h>
#include <QByteArray>
#include <QString>
#include <string>

// Wiping Qt's texts. QString and QByteArray share their buffer between copies: a write through
// data() first makes a private copy, so wiping there would leave the shared original as it was.
// These wipe the buffer in place only when this object is its last holder, and otherwise just
// let go of it; whoever drops the last copy must wipe it. So the holders of a secret are dropped
// from the outside in (views, models, caches, documents), and the record that owns it wipes last.
namespace tessaly {

using protocol::wipe;

// Empties the text; its buffer, spare capacity included, is overwritten first when no other
// copy shares it.
void wipe(QString& text);
void wipe(QByteArray& bytes);
void wipe(std::optional<QString>& text);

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
// temporary QByteArray that would be freed without a wipe.
std::string utf8Of(const QString& text);

// "Bearer " and the token in UTF-8, for an authorisation header, built in one buffer so that no
// partial copy of the token is left behind.
QByteArray bearerValue(const QString& token);

} // namespace tessaly
