/*
 * Turns a millisecond timestamp into local date and time text with zero-padded parts.
 */
#include "date_time_text.h"

#include <cstdlib>
#include <QDateTime>

namespace tessaly {

QString localDateTimeText(qint64 msSinceEpoch) {
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(msSinceEpoch, Qt::LocalTime);
    const QDate date = local.date();
    const QTime time = local.time();
    // Padding comes before the sign: year -44 becomes "0044", then "-0044"; padding the signed
    // number would give "0-44".
    QString year = QString::number(std::abs(date.year())).rightJustified(4, u'0');
    if (date.year() < 0) {
        year.prepend(u'-');
    }
    const auto two = [](int value) { return QString::number(value).rightJustified(2, u'0'); };
    return year + u'-' + two(date.month()) + u'-' + two(date.day()) + u' ' + two(time.hour()) + u':' +
           two(time.minute()) + u':' + two(time.second());
}

} // namespace tessaly
