#include "sync/engine.h"
#include "sync/ledger_rows.h"

#include "data/activity_log.h"
#include "records/record_copy.h"
#include "sync/exchange_end.h"
#include "sync/links.h"
#include "sync/row_pass.h"

#include <QSet>

namespace tarvelo::sync {

namespace {

using data::sqlLiteral;
namespace kin1 = ledger::kin1;
namespace kin2 = ledger::kin2;

const char16_t* const kCommonCopied[] = {u"Na_Rec", u"Ne_Rec", u"Date_Edit_H", u"Date_Edit_G"};
const char16_t* const kCommonCopiedLast[] = {u"Time_Edit", u"DesEna", u"SpaBra", u"HidSho", u"No_UseEdi", u"No_Branch"};

// The message log's rows when a row is set aside and when that ends.
const QString kSetAsideBegins = QStringLiteral("سجل مؤجل عن الارسال: ");
const QString kSetAsideEnds = QStringLiteral("انتهى تأجيل السجل: ");

// Send_Reco: one send pass over one table, in named steps. Each row step says how
// the pass goes on.
class SendPass {
public:
    using Step = RowStep;

    SendPass(SyncContext& ctx, const QString& treco)
        : ctx_(ctx), w_(ctx.window), run_(ctx.run), me_(ctx.run.config.My_Branch), treco_(treco),
          prefix_("SR_" + treco.left(3) + "_rec_"), links_(linkColumns(treco, isMaster_)), rctx_(ctx.records())
    {
    }

    qint32 run()
    {
        w_.Text4567.setText(QStringLiteral("Send_Reco"));
        w_.XXXK.setCaption(QStringLiteral("p"));
        w_.Label7.setText(prefix_ + "0_0_(0)");
        run_.Snd_Pass = 0;
        if (!run_.Syn_Run) {
            w_.Label2.setText(7, kSynOff);
            return 0;
        }
        if (!select())
            return 1;
        const data::RecordsetVar src = ctx_.vars.Rs_Source;
        const long long rows = src->recordCount();
        const qint32 left = runRows(ctx_, *src, RowPass{prefix_, run_.Snd_Pass, 200, true}, [&] {
            ++taken_;
            last_ = Step::EndPass;  // unless the row's step returns
            last_ = sendRow(*src);
            return last_;
        });
        // Every row was met: those set aside before and not now wait no more.
        if (taken_ == rows && last_ != Step::EndPass && last_ != Step::Refused)
            endSetAsides();
        return left;
    }

private:
    // This branch's rows marked to be sent, oldest edit first.
    bool select()
    {
        using namespace ledger;
        const QString clause = "where SynAdd = " + sqlLiteral(synAdd::ToSend) + " and No_Branch = " + sqlLiteral(me_)
                               + " and SynDele = " + sqlLiteral(synDele::Live) + " or SynAdd = " + sqlLiteral(synAdd::ToSendToo)
                               + " and No_Branch = " + sqlLiteral(me_) + "and SynDele = " + sqlLiteral(synDele::Live);
        return ctx_.db.Open_Rs_Loc_Where_Order(ctx_.vars.Rs_Source, treco_, clause, QStringLiteral("DatTim1"));
    }

    // The row steps for the current local row.
    Step sendRow(data::Recordset& src)
    {
        if (notThisBranchs(src))
            return Step::Skipped;
        // A row without a readable edit stamp is left marked and counted; the rows after it go on.
        const std::optional<QString> stamp = src.isNull(u"DatTim1") || src.isNull(u"no_rec")
                                                 ? std::nullopt
                                                 : editStampServerTime(src.text(u"DatTim1"), run_.Time_Diff);
        if (!stamp) {
            if (!src.isNull(u"no_rec"))
                setAside(src, "its edit stamp DatTim1 \"" + src.text(u"DatTim1") + "\" is no date and time",
                         QStringLiteral("the record's DatTim1 at this branch"), false);
            return Step::Counted;
        }
        const QString noRec = src.text(u"no_rec");
        bool onServer = false;
        if (const std::optional<Step> stop = lookUpServerRow(noRec, *stamp, onServer))
            return *stop;
        // Our own reference: a handler run during a request may point Rs_Target elsewhere.
        const data::RecordsetVar target = ctx_.vars.Rs_Target;
        data::Recordset& tgt = *target;
        if (!prepareServerRow(src, tgt, onServer && ledger::num(tgt.text(u"SynDele")) == 0))
            return Step::Counted;
        const QString serverStamp = newServerStamp(ctx_.now(), run_.Time_Diff, ctx_.state.Last_Stamp);
        writeCommonColumns(src, tgt, *stamp, serverStamp);
        if (!storable(src, tgt))
            return Step::Counted;
        if (!announce(noRec, serverStamp))
            return Step::EndPass;
        if (const std::optional<Step> stop = commit(src, tgt, noRec, onServer, *stamp, serverStamp))
            return *stop;
        endSetAside(noRec);
        logSent(src, noRec);
        return Step::Written;
    }

    // Only this branch's own statistics row and notices leave it.
    bool notThisBranchs(const data::Recordset& src) const
    {
        return (treco_ == u"branchsyn_tab" && src.text(u"no_rec") != me_)
               || (treco_ == u"notic_tab" && src.text(u"No_Branch") != me_);
    }

    // The server's row of the record into Rs_Target (a new one when it has none); a step when the
    // row goes no further.
    std::optional<Step> lookUpServerRow(const QString& noRec, const QString& stamp, bool& onServer)
    {
        if (!ctx_.db.Open_Rs_Ser(ctx_.vars.Rs_Target, treco_, "where No_Rec = " + sqlLiteral(noRec)))
            // Work left, not work done; a lost connection ends the pass, the cycle stops on it.
            return run_.Syn_Stop ? Step::EndPass : Step::Counted;
        data::Recordset& tgt = *ctx_.vars.Rs_Target;
        onServer = tgt.recordCount() > 0;
        if (onServer) {
            tgt.moveFirst();
            // Another branch's newer version is on the server: the receive pass brings it here.
            if (tgt.text(u"No_Branch") != me_ && tgt.text(u"DatTim1") > stamp)
                return Step::Skipped;
        } else {
            tgt.addNew();
            tgt.setValue(u"no_rec", noRec);
        }
        return std::nullopt;
    }

    // The link columns, the master's check that its details are all here, the family's that it
    // stands on the server, the table's columns; false when the record may not go yet.
    bool prepareServerRow(const data::Recordset& src, data::Recordset& tgt, bool standsOnServer)
    {
        for (const char16_t* c : links_)
            tgt.setValue(QStringView(c), src.value(QStringView(c)));
        if (isMaster_ && !Check_Save_Other(ctx_, treco_, 1)) {
            const QString nowhere = Details_Nowhere(ctx_, treco_, src);
            if (!nowhere.isEmpty())
                setAside(src, nowhere, QStringLiteral("its detail rows and counts in the accounting application"), false);
            return false;
        }
        if (!Family_On_Server(ctx_, treco_, src, standsOnServer))
            return false;
        records::Copy_Reco(rctx_, treco_);
        return true;
    }

    void writeCommonColumns(const data::Recordset& src, data::Recordset& tgt, const QString& stamp,
                            const QString& serverStamp)
    {
        for (const char16_t* c : kCommonCopied)
            tgt.setValue(QStringView(c), src.value(QStringView(c)));
        tgt.setValue(u"DatTim1", stamp);
        tgt.setValue(u"DatTim2", serverStamp);
        tgt.setValue(u"SynAdd", src.value(u"SynAdd"));
        for (const char16_t* c : kCommonCopiedLast)
            tgt.setValue(QStringView(c), src.value(QStringView(c)));
    }

    // The version's announcement in the server's ledger; nothing is saved unless it is stored.
    bool announce(const QString& noRec, const QString& serverStamp)
    {
        w_.ImgSav.setVisible(true);
        return ctx_.web.Web_Save_Syn(treco_, serverStamp, noRec, kin1::Record, kin2::Announced, ledger::kFirstStage)
               == u"OK";
    }

    // A row the server refused before is tried there first, in a transaction rolled back, so that
    // no version of it is announced that the server will not store. False when it refuses still.
    bool storable(const data::Recordset& src, data::Recordset& tgt)
    {
        const auto table = ctx_.state.Set_Aside.find(treco_);
        if (table == ctx_.state.Set_Aside.end() || isDetailTable(treco_))
            return true;
        const auto entry = table->second.find(src.text(u"no_rec"));
        if (entry == table->second.end() || !entry->second.refused)
            return true;
        try {
            tgt.trySave();
        } catch (const data::DbError& e) {
            if (!data::refusedForGood(e))
                throw;
            setAside(src, refusal(e), refusalCheck(), true);
            return false;
        }
        return true;
    }

    // The server row, saved only as it was read: a version another branch stored meanwhile is
    // neither overwritten nor robbed of its details. Then, with the master's details known complete
    // and its version announced and stored, the server's details of older revisions go, and the
    // local row is marked sent. A step when the row goes no further.
    std::optional<Step> commit(data::Recordset& src, data::Recordset& tgt, const QString& noRec, bool onServer,
                               const QString& stamp, const QString& serverStamp)
    {
        try {
            tgt.update();
        } catch (const data::ChangedMeanwhile&) {
            // Nobody can receive the version announced. The edit stays marked: the next pass weighs
            // it against the version now there.
            takeBack(noRec, serverStamp);
            return Step::Counted;
        } catch (const data::DbError& e) {
            if (!data::refusedForGood(e))
                throw;
            takeBack(noRec, serverStamp);
            setAside(src, refusal(e), refusalCheck(), true);
            return Step::Counted;
        }
        // Should this fail, the row stays marked and goes again, its stale details with it.
        if (onServer && isMaster_) {
            data::RecordsetVar exec;
            const bool removed = removeStaleDetails(
                treco_, noRec, src.text(u"DRS1"),
                [&](const QString& table, const QString& where) { return ctx_.db.Delete_Ser(exec, table, where); },
                [&](const QString& set, const QString& table, const QString& where) {
                    return ctx_.db.Update_Ser(exec, set, table, where);
                });
            if (!removed)
                return Step::EndPass;
        }
        src.setValue(u"DatTim1", stamp);
        src.setValue(u"DatTim2", serverStamp);
        src.setValue(u"SynAdd", ledger::synAdd::Held);
        src.update();
        // Only a version stored on both sides is known for this branch's own without a look at the
        // record: the copy of an announcement whose save failed is judged by the record, and goes.
        Note_Announced(ctx_, treco_, noRec, serverStamp, kin1::Record);
        ++run_.Snd_Pass;
        return std::nullopt;
    }

    // The announcement of a version the server then did not store: nobody can receive that
    // version, so it leaves the server's ledger. Should the removal fail, the ledger update meets
    // it as a row whose version the record no longer names, and has it taken off as such.
    void takeBack(const QString& noRec, const QString& serverStamp)
    {
        if (isDetailTable(treco_))
            return;  // none was made
        ledger::removeExchange(ctx_, treco_, noRec, serverStamp, kin1::Record);
    }

    static QString refusal(const data::DbError& e)
    {
        return "the server refuses the row: " + QString::fromUtf8(e.what());
    }
    QString refusalCheck() const
    {
        return "the server database's " + treco_ + " (its columns and constraints against this branch's) or the row";
    }

    // The record in `src` is set aside for this pass: named when that begins, tried again next cycle.
    void setAside(const data::Recordset& src, const QString& why, const QString& check, bool refused)
    {
        const QString noRec = src.text(u"no_rec");
        asideNow_.insert(noRec);
        auto& entries = ctx_.state.Set_Aside[treco_];
        const auto known = entries.find(noRec);
        if (known != entries.end()) {
            known->second.refused = known->second.refused || refused;
            return;
        }
        const QString step = "send pass on " + treco_ + " at record " + noRec;
        const QString masters = Masters_Waiting(ctx_, treco_, src);
        const QString reason = why + "; it is set aside and tried again in every cycle"
                               + (masters.isEmpty() ? QString() : ", and " + masters + " waits for it");
        entries.emplace(noRec, SyncState::SetAside{step, refused});
        ctx_.errors.reason(step, reason, check);
        ctx_.logs.Add_LogMsg(kSetAsideBegins + data::leftToRight(step + ": " + reason));
    }

    void endSetAside(const QString& noRec)
    {
        const auto table = ctx_.state.Set_Aside.find(treco_);
        if (table == ctx_.state.Set_Aside.end())
            return;
        const auto entry = table->second.find(noRec);
        if (entry == table->second.end())
            return;
        const QString step = entry->second.step;
        table->second.erase(entry);
        ctx_.errors.works(step);
        ctx_.logs.Add_LogMsg(kSetAsideEnds + data::leftToRight(step));
    }

    void endSetAsides()
    {
        const auto table = ctx_.state.Set_Aside.find(treco_);
        if (table == ctx_.state.Set_Aside.end())
            return;
        QStringList ended;
        for (const auto& [noRec, entry] : table->second)
            if (!asideNow_.contains(noRec))
                ended << noRec;
        for (const QString& noRec : ended)
            endSetAside(noRec);
    }

    void logSent(const data::Recordset& src, const QString& noRec)
    {
        if (ledger::isStatisticsTable(treco_))
            return;
        ++ctx_.state.Cnt_Send;
        const QString message = treco_ == u"rst_tab" ? "ارسال " + noRec : "ارسال " + noRec + " : " + src.text(u"Na_Rec");
        ctx_.logs.Add_LogSyn(message, QStringLiteral("1"), noRec, QString());
    }

    void hideBusy()
    {
        w_.ImgSav.setVisible(false);
        w_.ImgLoa.setVisible(false);
    }

    SyncContext& ctx_;
    SyncWindow& w_;
    data::RunState& run_;
    const QString me_;
    const QString treco_;
    const QString prefix_;
    bool isMaster_ = false;
    const std::span<const char16_t* const> links_;
    records::RecordsContext rctx_;
    long long taken_ = 0;
    Step last_ = Step::Skipped;
    QSet<QString> asideNow_;  // records set aside in this pass
};

}  // namespace

qint32 Send_Reco(SyncContext& ctx, const QString& treco)
{
    return SendPass(ctx, treco).run();
}

}  // namespace tarvelo::sync
