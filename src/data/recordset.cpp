/*
 * Holds a whole query result client-side as rows, each keeping its current values, the values last
 * read or saved, and per-column flags for edited and known, with a cursor position moving over
 * them. Every move and addNew first saves a pending edit of the current row through update(), so
 * an edit is written or fails loudly instead of being dropped. save() builds an INSERT or UPDATE
 * with bound parameters from the changed flags, looks up the table's key once per recordset, and
 * puts the read values in the WHERE for optimistic locking. trySave() runs save() inside a
 * transaction that is always rolled back, then restores the row.
 */
#include "data/recordset.h"

#include <algorithm>

namespace tarvelo::data {

QString quoteIdentifier(QStringView name)
{
    QString out = name.toString();
    // Backticks inside the name are doubled, so a`b becomes `a``b` and cannot end the quoting
    // early.
    out.replace(u"`"_qs, u"``"_qs);
    return u'`' + out + u'`';
}

void Recordset::open(std::shared_ptr<OdbcConnection> connection, const QString& sql, const QString& table)
{
    sql_ = sql;
    table_ = table;
    // The query runs before the connection, columns and rows are replaced, so when it throws,
    // open_ and the rows stay as they were.
    ResultData data = connection->query(sql);
    conn_ = std::move(connection);
    columns_ = std::move(data.columns);
    rows_.clear();
    rows_.reserve(data.rows.size());
    for (auto& r : data.rows) {
        Row row;
        row.changed.assign(r.size(), false);
        // Rows read from the server start fully known: `original` is exactly what the database
        // returned.
        row.known.assign(r.size(), true);
        row.original = r;
        row.values = std::move(r);
        rows_.push_back(std::move(row));
    }
    pos_ = 0;
    open_ = true;
}

void Recordset::requireOpen() const
{
    if (!open_)
        throw DbError(QStringLiteral("the recordset is not open"));
}

long long Recordset::recordCount() const
{
    requireOpen();
    return static_cast<long long>(rows_.size());
}

bool Recordset::eof() const
{
    requireOpen();
    return pos_ >= static_cast<long long>(rows_.size());
}

bool Recordset::bof() const
{
    requireOpen();
    // An empty result is both bof and eof, with pos_ at 0.
    return pos_ < 0 || rows_.empty();
}

long long Recordset::position() const
{
    requireOpen();
    return pos_;
}

void Recordset::saveBeforeMove()
{
    if (editPending())
        update();
}

void Recordset::moveFirst()
{
    requireOpen();
    saveBeforeMove();
    pos_ = 0;
}

void Recordset::moveLast()
{
    requireOpen();
    saveBeforeMove();
    // On an empty result the position stays 0, which eof() reports as past the end.
    pos_ = rows_.empty() ? 0 : static_cast<long long>(rows_.size()) - 1;
}

void Recordset::moveNext()
{
    requireOpen();
    // From the last row this steps to rows_.size(), the eof position; only a further call throws.
    if (eof())
        throw DbError(QStringLiteral("no current row: already past the last row"));
    // A save that throws (ChangedMeanwhile, say) leaves the position unchanged.
    saveBeforeMove();
    ++pos_;
}

void Recordset::movePrevious()
{
    requireOpen();
    // From row 0 this steps to -1, before the first row; only a further call throws.
    if (pos_ < 0)
        throw DbError(QStringLiteral("no current row: already before the first row"));
    saveBeforeMove();
    --pos_;
}

void Recordset::moveTo(long long position)
{
    requireOpen();
    if (position < 0 || position >= static_cast<long long>(rows_.size()))
        throw DbError(QStringLiteral("no row at position %1").arg(position));
    saveBeforeMove();
    pos_ = position;
}

QStringList Recordset::columnNames() const
{
    requireOpen();
    QStringList out;
    for (const auto& c : columns_)
        out << c.name;
    return out;
}

bool Recordset::hasColumn(QStringView column) const
{
    requireOpen();
    for (const auto& c : columns_)
        if (QStringView(c.name).compare(column, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

int Recordset::requireColumn(QStringView column) const
{
    requireOpen();
    // The first column matching without regard to letter case wins when two names differ only in
    // case.
    for (size_t i = 0; i < columns_.size(); ++i)
        if (QStringView(columns_[i].name).compare(column, Qt::CaseInsensitive) == 0)
            return int(i);
    throw DbError("no column " + column.toString() + " in the recordset of " + table_);
}

Recordset::Row& Recordset::currentRow()
{
    requireOpen();
    if (pos_ < 0 || pos_ >= static_cast<long long>(rows_.size()))
        throw DbError(QStringLiteral("no current row"));
    return rows_[size_t(pos_)];
}

const Recordset::Row& Recordset::currentRow() const
{
    return const_cast<Recordset*>(this)->currentRow();
}

QVariant Recordset::value(QStringView column) const
{
    int i = requireColumn(column);
    return currentRow().values[size_t(i)];
}

QString Recordset::text(QStringView column) const
{
    QVariant v = value(column);
    if (v.isNull())
        return {};
    if (v.typeId() == QMetaType::QByteArray)
        return QString::fromUtf8(v.toByteArray());
    return v.toString();
}

bool Recordset::isNull(QStringView column) const
{
    return value(column).isNull();
}

void Recordset::setValue(QStringView column, const QVariant& value)
{
    int i = requireColumn(column);
    Row& row = currentRow();
    QVariant v = value;
    // Values other than text and bytes are stored as text, e.g. the int 5 becomes "5"; an invalid
    // or null QVariant stays as given and is saved as NULL.
    if (v.isValid() && !v.isNull() && v.typeId() != QMetaType::QString && v.typeId() != QMetaType::QByteArray)
        v = v.toString();
    row.values[size_t(i)] = v;
    row.changed[size_t(i)] = true;
}

bool Recordset::editPending() const
{
    // Unlike the other readers this does not throw on a closed recordset or with no current row;
    // it answers false.
    if (!open_ || pos_ < 0 || pos_ >= static_cast<long long>(rows_.size()))
        return false;
    const Row& row = rows_[size_t(pos_)];
    // A new row counts as pending even with no column set, so the next move inserts it.
    if (!row.stored)
        return true;
    for (bool c : row.changed)
        if (c)
            return true;
    return false;
}

void Recordset::addNew()
{
    requireOpen();
    saveBeforeMove();
    Row row;
    row.values.resize(columns_.size());
    row.changed.assign(columns_.size(), false);
    row.known.assign(columns_.size(), false);
    row.stored = false;
    rows_.push_back(std::move(row));
    pos_ = static_cast<long long>(rows_.size()) - 1;
}

void Recordset::cancelUpdate()
{
    requireOpen();
    if (pos_ < 0 || pos_ >= static_cast<long long>(rows_.size()))
        return;
    Row& row = rows_[size_t(pos_)];
    if (!row.stored) {
        // The unsaved new row is dropped and the cursor goes to the last row: with three stored
        // rows and the new one at 3, pos_ becomes 2.
        rows_.erase(rows_.begin() + pos_);
        pos_ = rows_.empty() ? 0 : static_cast<long long>(rows_.size()) - 1;
        return;
    }
    // A stored row goes back to the values last read or saved.
    row.values = row.original;
    row.changed.assign(columns_.size(), false);
}

QString Recordset::quotedTable() const
{
    if (table_.isEmpty())
        throw DbError(QStringLiteral("this recordset cannot be saved: it names no table"));
    return quoteIdentifier(table_);
}

void Recordset::update()
{
    save(true);
}

void Recordset::insertOnly()
{
    if (currentRow().stored)
        throw DbError(QStringLiteral("insertOnly() saves new rows only"));
    save(false);
}

void Recordset::trySave()
{
    // The whole row is copied, flags included, so the roll-back restores it as unsaved and
    // editable again.
    const Row kept = currentRow();
    // A roll-back that fails throws: the write it should have undone must not stay open under
    // the saves that follow on this session.
    const auto rollBack = [&] {
        currentRow() = kept;
        conn_->query(QStringLiteral("ROLLBACK"));
    };
    conn_->query(QStringLiteral("START TRANSACTION"));
    try {
        // No key is read back: the insert is undone, so an auto-numbered value would mean nothing.
        save(false);
    } catch (...) {
        rollBack();
        throw;
    }
    // Even a save that succeeded is undone; only its errors reach the caller.
    rollBack();
}

void Recordset::save(bool readBackKey)
{
    Row& row = currentRow();
    if (!keyKnown_) {
        // Looked up on the first save only; an empty key_ sends later updates down the path that
        // addresses the row by every value read.
        const QStringList key = conn_->primaryKey(table_);
        key_.clear();
        for (const QString& k : key) {
            int i = -1;
            for (size_t c = 0; c < columns_.size(); ++c)
                if (columns_[c].name.compare(k, Qt::CaseInsensitive) == 0)
                    i = int(c);
            if (i < 0) {  // a key the recordset does not hold cannot address the row
                key_.clear();
                break;
            }
            key_.push_back(i);
        }
        keyKnown_ = true;
    }

    if (!row.stored) {
        QStringList names, marks;
        std::vector<QVariant> params;
        for (size_t c = 0; c < columns_.size(); ++c) {
            // Only columns set through setValue are inserted; the others take the table's
            // defaults.
            if (!row.changed[c])
                continue;
            names << quoteIdentifier(columns_[c].name);
            marks << QStringLiteral("?");
            params.push_back(row.values[c]);
        }
        conn_->execute("INSERT INTO " + quotedTable() + " (" + names.join(", ") + ") VALUES (" + marks.join(", ")
                           + ")",
                       params);
        // An auto-numbered key must be known, or a later save of this row could not find it.
        if (readBackKey && key_.size() == 1 && row.values[size_t(key_[0])].isNull())
            row.values[size_t(key_[0])] = conn_->lastInsertId();
        row.stored = true;
        row.original = row.values;
        // Columns the insert left to their defaults hold values this row has not seen.
        row.known = row.changed;
        // The single key column counts as known so that a later update can address the row by it.
        if (key_.size() == 1)
            row.known[size_t(key_[0])] = true;
        row.changed.assign(columns_.size(), false);
        return;
    }

    QStringList sets;
    std::vector<QVariant> params;
    for (size_t c = 0; c < columns_.size(); ++c) {
        if (!row.changed[c])
            continue;
        sets << quoteIdentifier(columns_[c].name) + " = ?";
        params.push_back(row.values[c]);
    }
    // With no changed column no statement is sent and nothing can fail.
    if (sets.isEmpty())
        return;
    // Optimistic locking: the row is found by its key and by what the changed columns held when
    // read, so a change another program made meanwhile is never overwritten. Without a key,
    // every value read addresses it.
    QStringList where;
    const auto addCondition = [&](size_t c) {
        where << quoteIdentifier(columns_[c].name) + " <=> ?";
        params.push_back(row.original[c]);
    };
    for (int k : key_)
        addCondition(size_t(k));
    for (size_t c = 0; c < columns_.size(); ++c) {
        const bool isKey = std::find(key_.begin(), key_.end(), int(c)) != key_.end();
        // With a key, the conditions are the key columns plus each changed column that is known;
        // without one, every known column. Example: key id, changed name gives WHERE id <=> ? AND
        // name <=> ?.
        if (row.known[c] && !isKey && (key_.empty() || row.changed[c]))
            addCondition(c);
    }
    QString sql = "UPDATE " + quotedTable() + " SET " + sets.join(", ") + " WHERE " + where.join(" AND ");
    // Without a key, identical rows would all match; LIMIT 1 changes only one of them.
    if (key_.empty())
        sql += " LIMIT 1";
    // Matched rows, not changed ones (the connection's options ask for found rows): saving a
    // value the row already holds still finds it.
    const long long matched = conn_->execute(sql, params);
    if (matched < 1)
        throw ChangedMeanwhile("not saved to " + table_
                      + ": the row was changed or deleted by someone else since it was read");
    // The saved values become the new baseline for the next update's conditions.
    row.original = row.values;
    row.changed.assign(columns_.size(), false);
}

}  // namespace tarvelo::data
