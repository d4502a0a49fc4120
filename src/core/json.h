#pragma once

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

namespace tessaly {

// Wire JSON and the store file keep their keys in first-written order, and tell integers
// from other numbers; QJsonObject does neither.
using Json = nlohmann::ordered_json;

inline QString toQString(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string toStdString(const QString& s) { return s.toStdString(); }

} // namespace tessaly
