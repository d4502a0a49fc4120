#include "secret_wipe.h"

#include <algorithm>
#include <QStringEncoder>
#include <type_traits>
#include <utility>

namespace tessaly {

namespace {

// The whole allocation: free space before the text (left by removals at the front) and after
// it (left by a shrink) may hold earlier content.
template <typename String>
void wipeBuffer(String& text) {
    auto& d = text.data_ptr();
    if (!d.isMutable() || d.needsDetach()) {
        // Shared, or static data that cannot be written: another holder wipes, or nobody can.
        text = String();
        return;
    }
    using Char = std::remove_pointer_t<decltype(d.data())>;
    Char* const begin = d.data() - d.freeSpaceAtBegin();
    const qsizetype count = d.freeSpaceAtBegin() + d.size + d.freeSpaceAtEnd();
    protocol::wipeBytes(begin, static_cast<std::size_t>(count) * sizeof(Char));
    text = String();
}

} // namespace

void wipe(QString& text) {
    wipeBuffer(text);
}

void wipe(QByteArray& bytes) {
    wipeBuffer(bytes);
}

void wipe(std::optional<QString>& text) {
    if (text) {
        wipe(*text);
    }
    text.reset();
}

bool replaceSecret(QString& held, const QString& value) {
    if (held == value) {
        return false;
    }
    QString replaced = std::exchange(held, value);
    wipe(replaced);
    return true;
}

std::string utf8Of(QStringView text) {
    QStringEncoder encoder(QStringEncoder::Utf8);
    // Past the capacity a string keeps inside itself.
    constexpr qsizetype onTheHeap = 2 * sizeof(std::string);
    std::string utf8(static_cast<std::size_t>(std::max(encoder.requiredSpace(text.size()), onTheHeap)), '\0');
    char* const end = encoder.appendToBuffer(utf8.data(), text);
    utf8.resize(static_cast<std::size_t>(end - utf8.data()));
    return utf8;
}

QByteArray bearerValue(const QString& token) {
    QByteArray utf8 = token.toUtf8();
    QByteArray value;
    value.reserve(7 + utf8.size());
    value.append("Bearer ").append(utf8);
    wipe(utf8);
    return value;
}

} // namespace tessaly
