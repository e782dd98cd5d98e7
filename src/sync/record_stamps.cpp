#include "sync/engine.h"

#include <vector>

namespace tarvelo::sync {

qint64 timeDiffSeconds(const QString& Time_Diff)
{
    bool ok = false;
    const qint64 v = Time_Diff.trimmed().toLongLong(&ok);
    return ok ? v : 0;
}

namespace {

// 14 digits "yyyyMMddhhmmss" as a date and time, in calendar arithmetic without the local zone's
// daylight-saving gaps; nothing when they do not form one.
std::optional<QDateTime> stampTime(const QString& digits)
{
    const QDate day = QDate::fromString(digits.left(8), QStringLiteral("yyyyMMdd"));
    const QTime time = QTime::fromString(digits.mid(8, 6), QStringLiteral("hhmmss"));
    const QDateTime at(day, time, Qt::UTC);
    if (digits.size() != 14 || !day.isValid() || !time.isValid() || !at.isValid())
        return std::nullopt;
    return at;
}

}  // namespace

std::optional<QString> editStampServerTime(const QString& DatTim1, const QString& Time_Diff)
{
    const QString digits = DatTim1.left(14);
    for (QChar c : digits)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    const std::optional<QDateTime> at = stampTime(digits);
    if (!at)
        return std::nullopt;
    return at->addSecs(timeDiffSeconds(Time_Diff)).toString(QStringLiteral("yyyyMMddhhmmss"));
}

std::optional<QString> stampBefore(const QString& stamp, qint64 seconds)
{
    // Where the first 14 digits stand, so that the result keeps the stamp's separators.
    std::vector<qsizetype> at;
    QString digits;
    for (qsizetype i = 0; i < stamp.size() && digits.size() < 14; ++i)
        if (stamp.at(i) >= u'0' && stamp.at(i) <= u'9') {
            at.push_back(i);
            digits += stamp.at(i);
        }
    const std::optional<QDateTime> when = stampTime(digits);
    if (!when)
        return std::nullopt;
    const QString moved = when->addSecs(-seconds).toString(QStringLiteral("yyyyMMddhhmmss"));
    QString out = stamp.left(at.back() + 1);
    for (size_t k = 0; k < at.size(); ++k)
        out[at[k]] = moved.at(qsizetype(k));
    return out;
}

QString newServerStamp(const QDateTime& localNow, const QString& Time_Diff, QString& last)
{
    // Milliseconds, not characters of the tick count: those wrap within a second and would give a
    // later version a smaller stamp, which the receive bound and the ledger take for an older one.
    const QDateTime at = localNow.addSecs(timeDiffSeconds(Time_Diff));
    QString stamp = at.toString(QStringLiteral("yyyyMMddhhmmss"))
                    + QStringLiteral("%1").arg(at.time().msec() * 10, 4, 10, QChar(u'0'));
    bool ok = false;
    const qulonglong previous = last.size() == stamp.size() ? last.toULongLong(&ok) : 0;
    if (ok && stamp <= last)
        stamp = QString::number(previous + 1);
    last = stamp;
    return stamp;
}

}  // namespace tarvelo::sync
