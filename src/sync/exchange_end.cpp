/*
 * Ends exchanges in the acknowledgement ledger. Server rows are removed through the web service,
 * and local atten_rec rows and records are read, marked or deleted. When a server removal fails,
 * oweRemoval keeps the duty in the local ledger as RemovalOwed and raises a check counter so the
 * resolution retries. The other helpers look at the server, the local record or the local ledger
 * to decide whether an exchange still runs, and release or drop rows of versions a newer one
 * supersedes. deleteDecided walks the delete cascade recursively, ending each member's exchanges
 * before the record itself is deleted locally.
 */
#include "sync/exchange_end.h"

#include "records/families.h"
#include "sync/links.h"

#include <QSet>

namespace tarvelo::sync::ledger {

namespace {
const QString kAtten = QStringLiteral("atten_rec");
}

bool removeExchange(SyncContext& ctx, const QString& treco, const QString& NoRec, const QString& SynLast,
                    qint32 family)
{
    // Only the exact reply "1" counts as done; any other reply, an empty one included, is a
    // failure and the caller keeps the duty.
    return ctx.web.Web_Delete_Syn(treco, SynLast, NoRec, qint16(family)) == u"1";
}

bool oweRemoval(SyncContext& ctx, const LedgerRow& r)
{
    if (removeExchange(ctx, r.treco, r.NoRec, r.SynLast, r.family()))
        return true;
    data::RecordsetVar rs;
    // Finds the local row with the same record, branch, version and kin1. A held row only has its
    // kin3 changed; otherwise a full copy is inserted carrying RemovalOwed.
    if (!ctx.db.Open_Rs_Loc(rs, kAtten,
                            recordClause(r.treco, r.NoRec) + " and branch = " + lit(r.branch) + " and SynLast = "
                                + lit(r.SynLast) + " and kin1 = " + lit(text(r.kin1))))
        return false;
    try {
        if (rs->recordCount() > 0) {
            rs->moveFirst();
            rs->setValue(u"kin3", text(kin3::RemovalOwed));
            rs->update();
        } else {
            rs->addNew();
            fillRow(*rs, r, kin3::RemovalOwed);
            rs->insertOnly();
        }
    } catch (const std::exception&) {
        return false;
    }
    // The resolution takes it up.
    (r.family() == kin1::Deletion ? ctx.branch.Chk_Del : ctx.branch.Chk_Rec) += 1;
    return true;
}

std::optional<std::vector<LedgerRow>> announcerRowsOnServer(SyncContext& ctx, const QString& treco,
                                                            const QString& NoRec, const QString& SynLast,
                                                            qint32 family)
{
    data::RecordsetVar rs;
    if (!ctx.db.Open_Rs_Ser(rs, kAtten,
                            recordClause(treco, NoRec) + " and SynLast = " + lit(SynLast) + " and kin1 = "
                                + lit(text(family))))
        return std::nullopt;
    try {
        std::vector<LedgerRow> out;
        const long long n = rs->recordCount();
        // moveFirst is skipped on an empty set. An empty vector then means the server answered and
        // holds no announcer row, which callers treat differently from nullopt.
        if (n > 0)
            rs->moveFirst();
        for (long long i = 0; i < n; ++i, rs->moveNext())
            out.push_back(readRow(*rs));
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<bool> ownAnnouncementStands(SyncContext& ctx, const LedgerRow& r)
{
    data::RecordsetVar rs;
    if (!ctx.db.Open_Rs_Loc(rs, r.treco, "where No_Rec = " + lit(r.NoRec)))
        return std::nullopt;
    try {
        if (rs->recordCount() == 0)
            return false;  // deleted since (or never kept): nothing of it is left to exchange
        rs->moveFirst();
        // A null DatTim2 becomes an empty string. That never equals a non-empty SynLast, but it
        // does pass the `<=` test below as not newer.
        const QString held = rs->isNull(u"DatTim2") ? QString() : rs->text(u"DatTim2");
        // The send pass gives the record the announced stamp, and only the closing marks it closed.
        if (r.family() == kin1::Record)
            return held == r.SynLast && rs->text(u"SynAdd") != synAdd::Closed;
        // Marked deleted for this announcement; a newer version received since supersedes it.
        return rs->text(u"SynDele") == synDele::Pending && held <= r.SynLast;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<bool> announcedBeforeItsDeletion(SyncContext& ctx, const LedgerRow& r)
{
    // Its announcer's copy has been marked deleted since, and a marked copy is never sent: only a
    // refused closing gives it back.
    data::RecordsetVar rs;
    if (!ctx.db.Open_Rs_Loc(rs, kAtten,
                            recordClause(r.treco, r.NoRec) + " and branch = " + lit(r.branch) + " and kin1 = "
                                + lit(text(kin1::Deletion)) + " and (kin2 = " + lit(text(kin2::Announced))
                                + " or kin2 = " + lit(text(kin2::Closed)) + ") and SynLast < " + lit(r.SynLast)))
        return std::nullopt;
    // One older, still running deletion of the same branch is enough.
    return rs->recordCount() > 0;
}

bool releaseOlderVersions(SyncContext& ctx, const QString& treco, const QString& NoRec, const QString& newer,
                          bool newerIsRecord, long long& older)
{
    // Set before the lookup so that a failed select reports no older rows to the caller.
    older = 0;
    data::RecordsetVar rs;
    if (!ctx.db.Open_Rs_Loc(rs, kAtten, recordClause(treco, NoRec) + " and SynLast < " + lit(newer) + notOwed()))
        return false;
    const QString& me = ctx.run.config.My_Branch;
    bool openDeletion = false;
    QSet<QString> released;
    try {
        const long long n = rs->recordCount();
        // Counts every older row returned, including other branches' rows and answers, not only
        // those removed from the server.
        older = n;
        if (n > 0)
            rs->moveFirst();
        for (long long i = 0; i < n; ++i, rs->moveNext()) {
            const LedgerRow r = readRow(*rs);
            const bool own = r.branch == me;
            if (own && isAnnouncerRow(r.kin1) && r.kin3 < kin3::Finished) {
                // The key is version plus family, so a version with both an announcement and a
                // closing row is removed from the server once.
                const QString key = r.SynLast + u'|' + text(r.family());
                if (!released.contains(key)) {
                    released.insert(key);
                    // Left on the server, the row would come back into this ledger for good.
                    if (!removeExchange(ctx, treco, NoRec, r.SynLast, r.family()))
                        return false;
                }
            }
            // A deletion is still open when this branch's own row is still Open, or another
            // branch's row has no answered closing here.
            if (r.kin1 == kin1::Deletion
                && ((own && r.kin3 == kin3::Open) || (!own && r.kin3 != kin3::ClosingAnswered)))
                openDeletion = true;
        }
    } catch (const std::exception&) {
        return false;
    }
    // Only a newer record version gives the record back; a newer deletion leaves it marked
    // deleted.
    if (!openDeletion || !newerIsRecord)
        return true;
    data::RecordsetVar exec;
    // Restricted to SynDele Pending, so a copy that is not marked deleted is left alone.
    return ctx.db.Update_Loc(exec, restoredSet(), treco,
                             "where No_Rec = " + lit(NoRec) + " and SynDele = " + lit(synDele::Pending));
}

bool dropOlderRows(SyncContext& ctx, const QString& treco, const QString& NoRec, const QString& newer)
{
    data::RecordsetVar del;
    const QString older = " and SynLast < " + lit(newer) + notOwed();
    const bool records = ctx.db.Delete_Loc(del, kAtten, recordClause(treco, NoRec) + " and "
                                                            + familyClause(kin1::Record) + older);
    // The second delete runs even when the first failed; the result is true only when both
    // succeeded.
    const bool deletions = ctx.db.Delete_Loc(del, kAtten, recordClause(treco, NoRec) + " and "
                                                              + familyClause(kin1::Deletion) + older);
    return records && deletions;
}

bool endRecordExchanges(SyncContext& ctx, const QString& treco, const QString& NoRec, const QString& upTo)
{
    QString clause = recordClause(treco, NoRec) + " and " + familyClause(kin1::Record) + notOwed();
    if (!upTo.isNull())
        clause += " and SynLast <= " + lit(upTo);
    data::RecordsetVar rs;
    if (!ctx.db.Open_Rs_Loc(rs, kAtten, clause))
        return false;
    try {
        const long long n = rs->recordCount();
        if (n == 0)
            return true;
        QSet<QString> released;
        rs->moveFirst();
        for (long long i = 0; i < n; ++i, rs->moveNext()) {
            const LedgerRow r = readRow(*rs);
            // Only this branch's own kin1 Record rows below Finished are taken off the server,
            // once per version. Other branches' rows and answers are just dropped locally below.
            if (r.branch == ctx.run.config.My_Branch && r.kin1 == kin1::Record && r.kin3 < kin3::Finished
                && !released.contains(r.SynLast)) {
                if (!removeExchange(ctx, treco, NoRec, r.SynLast, kin1::Record))
                    return false;
                released.insert(r.SynLast);
            }
        }
    } catch (const std::exception&) {
        return false;
    }
    data::RecordsetVar del;
    // Runs only after every removal succeeded, with the same clause as the walk, so no owed or
    // out-of-range row is dropped.
    return ctx.db.Delete_Loc(del, kAtten, clause);
}

namespace {

// The exchanges of the rows a deletion of (treco, NoRec) takes along, ended; a member that is a
// master itself takes its own members along, as the cascade does.
bool endTakenAlong(SyncContext& ctx, const QString& treco, const QString& NoRec,
                   const std::function<void(const QString& treco, const QString& NoRec)>& touching)
{
    // Detail rows are never announced, and kept or repaired members stay.
    std::vector<std::pair<QString, QString>> going;
    for (const records::Member& m : records::membersOf(treco)) {
        const QString table = QString::fromUtf16(m.table);
        // Members kept or repaired by the cascade, and detail tables, are skipped.
        if (m.onDelete == records::OnDelete::Deleted && !isDetailTable(table))
            going.emplace_back(table, "where " + QString::fromUtf16(m.link) + " = " + lit(NoRec));
    }
    // Pictures are always taken along, whatever the family lists.
    going.emplace_back(QString::fromUtf16(records::kPictures.table), picturesClause(treco, NoRec));
    for (const auto& [table, clause] : going) {
        data::RecordsetVar rs;
        if (!ctx.db.Select_Loc(rs, QStringLiteral("no_rec"), table, clause))
            return false;
        try {
            const long long n = rs->recordCount();
            if (n > 0)
                rs->moveFirst();
            for (long long i = 0; i < n; ++i, rs->moveNext()) {
                const QString member = rs->text(u"no_rec");
                // The listener hears of the member before any of its ledger rows change.
                if (touching)
                    touching(table, member);
                if (!endRecordExchanges(ctx, table, member))
                    return false;
                // A member whose table has a family of its own recurses, so its cascade members
                // and pictures are ended first as well.
                if (records::familyOf(table) && !endTakenAlong(ctx, table, member, touching))
                    return false;
            }
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool deleteDecided(SyncContext& ctx, const QString& treco, const QString& NoRec,
                   const std::function<void(const QString& treco, const QString& NoRec)>& touching, bool* edited)
{
    // Short-circuit order: the record is deleted only after every taken-along exchange ended. With
    // `edited`, the variant that may keep an edited copy runs and reports through *edited.
    return endTakenAlong(ctx, treco, NoRec, touching)
           && (edited ? Delete_Reco_Loc_Unedited(ctx, treco, NoRec, *edited) : Delete_Reco_Loc(ctx, treco, NoRec));
}

}  // namespace tarvelo::sync::ledger
