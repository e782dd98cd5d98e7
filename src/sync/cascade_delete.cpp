#include "sync/db_side.h"
#include "sync/engine.h"
#include "sync/ledger_rows.h"
#include "sync/links.h"

namespace tarvelo::sync {

using ledger::lit;

namespace {

// With `onlyIf` (" and ..."), the record goes only while it meets that condition; `stays` then
// tells that it did not (nothing was deleted).
bool deleteReco(SyncContext& ctx, const DbSide& side, const QString& treco, const QString& no_rec,
                const QString& onlyIf = {}, bool* stays = nullptr)
{
    if (!ledger::isSynchronised(treco))
        return false;
    data::RecordsetVar exec;
    const QString K = lit(no_rec);
    auto del = [&](const QString& table, const QString& clause) { return side.remove(exec, table, clause); };
    auto update = [&](const QString& set, const QString& table, const QString& clause) {
        return side.update(exec, set, table, clause);
    };

    if (onlyIf.isEmpty()) {
        if (!del(treco, "where No_Rec = " + K))
            return false;
    } else {
        // One statement judges and deletes: a row changed a moment before stays, with its members.
        data::RecordsetVar left;
        if (!del(treco, "where No_Rec = " + K + onlyIf)
            || !side.select(left, QStringLiteral("no_rec"), treco, "where No_Rec = " + K))
            return false;
        *stays = left->recordCount() > 0;
        if (*stays)
            return true;
    }
    for (const records::Member& m : records::membersOf(treco)) {
        const QString where = "where " + QString::fromUtf16(m.link) + " = " + K;
        // A member that is a master itself goes as its own deletion takes it, with its members and
        // pictures (an invoice's bill with the bill's account rows): the deleting branch's
        // application deleted them with the record, and every copy must end as that branch's.
        if (m.onDelete == records::OnDelete::Deleted && records::familyOf(m.table)) {
            const QString table = QString::fromUtf16(m.table);
            data::RecordsetVar rows;
            if (!side.select(rows, QStringLiteral("no_rec"), table, where))
                return false;
            if (rows->recordCount() > 0)
                for (rows->moveFirst(); !rows->eof(); rows->moveNext())
                    if (!deleteReco(ctx, side, table, rows->text(u"no_rec")))
                        return false;
        }
        if (!removeMemberRows(m, where, where, del, update))
            return false;
        if (m.onDelete == records::OnDelete::Repaired
            && (side.server ? Seri_Restore_Ser(ctx, no_rec) : Seri_Restore_Loc(ctx, no_rec)) != 1)
            return false;
    }

    // Pictures left behind would outlive their record for good: a failure leaves the deletion to a
    // later cycle, like any other of its statements.
    data::RecordsetVar pic;
    return side.remove(pic, QString::fromUtf16(records::kPictures.table), picturesClause(treco, no_rec));
}

}  // namespace

bool Delete_Reco_Loc(SyncContext& ctx, const QString& treco, const QString& no_rec)
{
    return deleteReco(ctx, DbSide{ctx.db, false}, treco, no_rec);
}

bool Delete_Reco_Loc_Unedited(SyncContext& ctx, const QString& treco, const QString& no_rec, bool& edited)
{
    edited = false;
    return deleteReco(ctx, DbSide{ctx.db, false}, treco, no_rec, ledger::notPending(), &edited);
}

bool Delete_Reco_Ser(SyncContext& ctx, const QString& treco, const QString& no_rec)
{
    return deleteReco(ctx, DbSide{ctx.db, true}, treco, no_rec);
}

bool Delete_Reco_Ser_Upto(SyncContext& ctx, const QString& treco, const QString& no_rec, const QString& version,
                          bool& overtaken)
{
    overtaken = false;
    // A branch that accepted, its reply lost, may store a newer version between the deleting
    // branch's count of the answers and this statement: that version stays, with its members.
    return deleteReco(ctx, DbSide{ctx.db, true}, treco, no_rec,
                      " and (DatTim2 is null or DatTim2 <= " + lit(version) + u')', &overtaken);
}

}  // namespace tarvelo::sync
