#pragma once

#include <QString>
#include <QtGlobal>

namespace tessaly {

// A time as the vault information shows it, in local time: "2024-03-07 09:05:02". Every part
// but the year has two digits; the year has at least four, and a sign when it is before year 1.
QString localDateTimeText(qint64 msSinceEpoch);

} // namespace tessaly
