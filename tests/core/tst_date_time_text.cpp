/*
 * Turns local dates and times into milliseconds since the epoch and compares what
 * localDateTimeText makes of them with the exact text given in each data row.
 */
#include <core/date_time_text.h>
#include <QDateTime>
#include <QTest>

using namespace tessaly;
using namespace Qt::StringLiterals;

// Times are built from local date and time parts, so the expectations hold in any time zone.
class TestDateTimeText : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void text_data() {
        QTest::addColumn<QDate>("date");
        QTest::addColumn<QTime>("time");
        QTest::addColumn<QString>("expected");
        QTest::newRow("every part padded")
            << QDate(2024, 3, 7) << QTime(9, 5, 2, 345) << u"2024-03-07 09:05:02"_s;
        QTest::newRow("24-hour clock, milliseconds cut")
            << QDate(2023, 12, 31) << QTime(23, 59, 59, 999) << u"2023-12-31 23:59:59"_s;
        QTest::newRow("midnight") << QDate(2025, 1, 1) << QTime(0, 0) << u"2025-01-01 00:00:00"_s;
        QTest::newRow("a year below 1000 has four digits")
            << QDate(987, 6, 5) << QTime(4, 3, 2) << u"0987-06-05 04:03:02"_s;
    }
    void text() {
        QFETCH(QDate, date);
        QFETCH(QTime, time);
        QFETCH(QString, expected);
        // The milliseconds must be dropped, not rounded: rounding 23:59:59.999 on 31 December
        // would give midnight of the next year. Qt::LocalTime has to match the zone the function
        // formats in.
        QCOMPARE(localDateTimeText(QDateTime(date, time, Qt::LocalTime).toMSecsSinceEpoch()), expected);
    }
};

QTEST_GUILESS_MAIN(TestDateTimeText)
#include "tst_date_time_text.moc"
