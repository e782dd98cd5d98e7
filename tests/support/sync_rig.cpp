/*
 * Builds synchronisation tests over scratch MariaDB databases: one server and several branches,
 * each RigBranch wiring an engine context to its own database and to the rig's web service.
 * SyncRig::round runs one cycle of each branch and reports a change when a fingerprint of all
 * databases moved or a request took a fault. settle repeats rounds until one changes nothing and
 * no delayed request is left. After overlap(), cycles run on threads of their own, but Overlap
 * lets only one hold the turn at a time. A branch gives the turn away at its request's first wait
 * and takes it back when the reply arrives, so cycles interleave at request boundaries in an order
 * drawn from a seeded generator. Helpers seed rows, read values, audit writes made without the
 * branch lock and end a cycle midway.
 */
#include "support/sync_rig.h"

#include "data/odbc.h"
#include "records/families.h"
#include "records/table_list.h"
#include "sync/engine.h"
#include "sync/links.h"

#include <QDateTime>
#include <QFile>
#include <QStringList>
#include <QThread>

#include <condition_variable>
#include <deque>
#include <exception>
#include <algorithm>
#include <future>
#include <optional>
#include <mutex>
#include <random>
#include <thread>

namespace tarvelo::test {

// The turn of branches at the same time (SyncRig::together): which thread may run rig or engine
// code now. Each cycle (a job) runs on a thread of its own; the main thread waits in together()
// until they have all ended.
struct Overlap {
    // One cycle on its own thread. The job stays in `jobs` until together() joins it.
    struct Job {
        size_t branch = 0;
        std::thread thread;
        bool waiting = false;  // a request of its cycle is under way; it does not hold the turn
        bool done = false;
    };

    Overlap(SyncRig& r, unsigned seed) : rig(r), rng(seed) {}

    SyncRig& rig;
    std::mt19937 rng;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::unique_ptr<Job>> jobs;  // of the together() under way
    std::deque<size_t> queued;               // branches whose cycle has not started yet
    // The work each job runs, given its branch index.
    std::function<void(size_t)> cycle;
    std::vector<Job*> ready;  // their reply is in: they wait for the turn
    Job* owner = nullptr;     // holds the turn; none (and not main) while every job waits on a request
    // True between together() calls. together() waits on it to learn that every cycle has ended.
    bool mainOwns = true;
    int live = 0;  // jobs started and not ended
    // The first exception of any cycle, rethrown by together() once all threads are joined.
    std::exception_ptr failure;
    // `handOvers` counts each waiting(). `overlapped` counts each hand-over made while another
    // job's request was under way.
    qint64 handOvers = 0, overlapped = 0;

    // Null on main and on any thread that is not a job, so waiting() and replied() do nothing
    // there.
    static thread_local Job* t_job;

    // In a cycle, or with a cycle of its own started and not ended.
    bool busy(size_t branch) const
    {
        // The inCycle check keeps two cycles of one branch apart when `order` lists that branch
        // twice.
        if (rig.branches.at(branch)->inCycle)
            return true;
        return std::any_of(jobs.begin(), jobs.end(), [&](const auto& j) { return j->branch == branch && !j->done; });
    }

    // Hands the turn to `job`; counted when another job's request is under way meanwhile.
    void give(Job* job)
    {
        owner = job;
        if (std::any_of(jobs.begin(), jobs.end(), [&](const auto& j) { return j.get() != job && j->waiting; }))
            ++overlapped;
        cv.notify_all();
    }

    // The holder of the turn gives it up (`m` held): to one drawn among the jobs whose reply is in
    // and the first queued branch not in a cycle; to nobody while every job waits on its request;
    // back to main once every cycle has ended.
    void passOn()
    {
        // With no choices, nobody holds the turn. The next replied() then takes it at once.
        owner = nullptr;
        std::optional<size_t> next;
        for (size_t i = 0; i < queued.size() && !next; ++i)
            if (live == 0 || !busy(queued[i]))
                next = i;
        const size_t choices = ready.size() + (next ? 1 : 0);
        if (choices == 0) {
            if (live == 0 && queued.empty()) {
                mainOwns = true;
                cv.notify_all();
            }
            return;
        }
        // Drawn uniformly among the ready jobs plus one slot for the queued branch. With 2 ready
        // jobs and a startable branch, the pick is 0..2, and 2 starts the branch.
        const size_t pick = std::uniform_int_distribution<size_t>(0, choices - 1)(rng);
        if (pick < ready.size()) {
            Job* job = ready[pick];
            ready.erase(ready.begin() + std::ptrdiff_t(pick));
            give(job);
            return;
        }
        // The job gets the turn before its thread exists. The thread blocks on `m`, held by the
        // caller, until the caller lets go.
        jobs.push_back(std::make_unique<Job>());
        Job* job = jobs.back().get();
        job->branch = queued[*next];
        queued.erase(queued.begin() + std::ptrdiff_t(*next));
        ++live;
        give(job);
        job->thread = std::thread([this, job] { run(job); });
    }

    void run(Job* job)
    {
        // Lets waiting() and replied(), called from the engine on this thread, find the job.
        t_job = job;
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return owner == job; });
        }
        try {
            cycle(job->branch);
        } catch (...) {
            std::lock_guard lock(m);
            if (!failure)
                failure = std::current_exception();
        }
        // What this cycle armed and left fails nothing of a later thread that gets its number.
        data::clearStatementFailures();
        t_job = nullptr;
        std::lock_guard lock(m);
        // The last job to end, with nothing queued, hands the turn back to main inside passOn().
        --live;
        job->done = true;
        passOn();
    }

    // A request of this thread's cycle is under way: the others may work meanwhile.
    void waiting()
    {
        Job* job = t_job;
        if (!job)
            return;
        std::lock_guard lock(m);
        job->waiting = true;
        ++handOvers;
        passOn();
    }

    // Its reply is in: the turn back before any more of the cycle runs.
    void replied()
    {
        Job* job = t_job;
        // Only a job that marked a wait takes part. A reply that came without a pump leaves the
        // turn as it is.
        if (!job || !job->waiting)
            return;
        std::unique_lock lock(m);
        job->waiting = false;
        // Nobody holds the turn, so it is taken without entering `ready`.
        if (!owner && !mainOwns) {
            owner = job;
            return;
        }
        ready.push_back(job);
        cv.wait(lock, [&] { return owner == job; });
    }

    void together(const std::vector<size_t>& order, const std::function<void(size_t)>& run)
    {
        {
            std::unique_lock lock(m);
            // Main gives up the turn here. Because `live` is 0, passOn() starts the first queued
            // branch without checking whether it is busy.
            queued.assign(order.begin(), order.end());
            cycle = run;
            failure = nullptr;
            mainOwns = false;
            passOn();
            cv.wait(lock, [&] { return mainOwns; });
        }
        // Joined outside the lock. `mainOwns` is set only when `live` is 0, so every job has ended
        // by now.
        for (auto& j : jobs)
            j->thread.join();
        jobs.clear();
        // exchange clears `failure`, so a later together() starts without it.
        if (failure)
            std::rethrow_exception(std::exchange(failure, nullptr));
    }
};

thread_local Overlap::Job* Overlap::t_job = nullptr;

namespace {

// Set at a request's first wait, until its reply is in: the program's wait lets window events
// run every few tens of milliseconds; the rig lets them run once a request.
thread_local bool t_waitedThisRequest = false;

// Builds a MariaDB string literal: backslashes are doubled, quotes are escaped and the value is
// wrapped in quotes, so O'Neil becomes 'O\'Neil'.
QString lit(const QString& v)
{
    QString e = v;
    e.replace(u"\\"_qs, u"\\\\"_qs);
    e.replace(u"'"_qs, u"\\'"_qs);
    return u'\'' + e + u'\'';
}

// Built once from records::synchronisedTables() and kept in a function static.
const QStringList& tableNames()
{
    static const QStringList names = [] {
        QStringList out;
        for (const char16_t* t : records::synchronisedTables())
            out << QString::fromUtf16(t);
        return out;
    }();
    return names;
}

}  // namespace

// One branch_tab row per number, each with No_Branch '01' and the given SynAdd. addNewBranch
// passes "4".
void seedBranches(const ScratchDatabase& db, const QStringList& numbers, const QString& synAdd)
{
    for (const QString& n : numbers)
        db.exec("INSERT INTO branch_tab (no_rec, No_Branch, SynAdd, SynDele, DatTim1, DatTim2, Na_Rec, Ne_Rec, "
                "DesEna, kinSyn, set1, set2, set3) VALUES (" + lit(n) + ", '01', " + lit(synAdd) + ", '0', "
                "'20240101000000', '20240101000000', " + lit("فرع " + n) + ", " + lit("Branch " + n)
                + ", '0', '0', '0', '0', '0')");
}

// The single proj_tab row. startSync() reads SynFirst from it.
void seedProject(const ScratchDatabase& db, const QString& number, bool first)
{
    db.exec("INSERT INTO proj_tab (no_rec, No_Branch, SynAdd, SynDele, branch, SynFirst, No_Riv, KinYer) VALUES ('1', "
            + lit(number) + ", '0', '0', " + lit(number) + ", " + (first ? "'1'" : "'0'") + ", '01.02.18', '2024')");
}

// City, invoice and rowvoi rows as text, then the open copies (SynAdd not '4'), then the ledger
// rows. Two databases agree exactly when their strings are equal.
QString recordsAndExchanges(const ScratchDatabase& d)
{
    return d.scalar(QStringLiteral(
        "SELECT CONCAT_WS(' ', (SELECT GROUP_CONCAT(no_rec, Ne_Rec, DatTim2, SynDele ORDER BY no_rec) FROM city_tab), "
        "(SELECT GROUP_CONCAT(no_rec, DatTim2 ORDER BY no_rec) FROM invoice_tab), (SELECT GROUP_CONCAT(no_rec, NRS1, "
        "DatTim2 ORDER BY no_rec) FROM rowvoi_tab), 'open', (SELECT COUNT(*) FROM city_tab WHERE SynAdd <> '4') + "
        "(SELECT COUNT(*) FROM invoice_tab WHERE SynAdd <> '4'), 'ledger', (SELECT COUNT(*) FROM atten_rec WHERE treco "
        "NOT IN ('branchsyn_tab', 'notic_tab')))"));
}

// A part with no rows makes GROUP_CONCAT NULL, and so the whole CONCAT NULL. CONCAT_WS then drops
// that part, label included.
QString familyRows(const ScratchDatabase& d, const QString& table, const QString& noRec)
{
    const QString k = lit(noRec);
    auto rows = [&](const QString& label, const QString& columns, const QString& from) {
        return "CONCAT('" + label + " ', (SELECT GROUP_CONCAT(CONCAT_WS('/', " + columns + ") ORDER BY no_rec) FROM "
               + from + "))";
    };
    QStringList parts{rows("lines", "no_rec, DRS1", "rowvoi_tab WHERE NRS1 = " + k),
                      rows("serials", "no_rec, DRS1, No_seri", "seri_tab WHERE NRS1 = " + k),
                      rows("states", "no_rec, kin, No_Store, SynAdd", "serim_tab WHERE NRS1 = " + k),
                      rows("bills", "no_rec, DatTim2, SynAdd", "inbill_tab WHERE No_Bill = " + k),
                      rows("accounts", "no_rec, NRS1",
                           "rowacc_tab WHERE NoVoi_2 = " + k + " OR NRS1 IN (SELECT no_rec FROM inbill_tab WHERE No_Bill = "
                               + k + ")"),
                      rows("pictures", "no_rec, DatTim2, SynAdd",
                           "picstream_tab WHERE NoID = " + k + " AND rec_tab = " + lit(table))};
    // Every other family's detail rows, every revision.
    if (table != u"invoice_tab")
        for (const records::Member& m : records::membersOf(table))
            parts << rows(QString::fromUtf16(m.table), "no_rec, DRS1",
                          QString::fromUtf16(m.table) + " WHERE " + QString::fromUtf16(m.link) + " = " + k);
    return d.scalar("SELECT CONCAT_WS(' ', " + parts.join(", ") + ")");
}

// Creates lock_audit and three AFTER triggers on every base table except lock_audit and work_tab.
// Each trigger logs a write made by a connection that does not hold the branch lock. When the lock
// is free, IS_USED_LOCK gives NULL, and NULL <=> CONNECTION_ID() is false, so the write is logged.
UnlockedWrites::UnlockedWrites(const ScratchDatabase& db) : db_(db)
{
    db.exec(QStringLiteral("CREATE TABLE lock_audit (id INT AUTO_INCREMENT PRIMARY KEY, tab VARCHAR(64), op CHAR(1), "
                           "conn BIGINT)"));
    const QString lock = lit(sync::branchLockName(db.name()));
    for (const auto& row : db.query("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                                    + lit(db.name()) + " AND TABLE_TYPE = 'BASE TABLE' AND TABLE_NAME NOT IN "
                                    "('lock_audit', 'work_tab')").rows) {
        const QString t = row.at(0).toString();
        for (const char* op : {"INSERT", "UPDATE", "DELETE"})
            db.exec("CREATE TRIGGER audit_" + t + "_" + op + " AFTER " + op + " ON " + t
                    + " FOR EACH ROW IF NOT (IS_USED_LOCK(" + lock + ") <=> CONNECTION_ID()) THEN INSERT INTO "
                    "lock_audit (tab, op, conn) VALUES (" + lit(t) + ", '" + op[0] + "', CONNECTION_ID()); END IF");
    }
}

// Logged writes in id order, as "tab op by conn; …". Emptying the table leaves the next take()
// only newer writes.
QString UnlockedWrites::take()
{
    const QString seen = db_.scalar(QStringLiteral(
        "SELECT GROUP_CONCAT(tab, ' ', op, ' by ', conn ORDER BY id SEPARATOR '; ') FROM lock_audit"));
    db_.exec(QStringLiteral("DELETE FROM lock_audit"));
    return seen;
}

// Does nothing when the branch lock is free. After KILL, waits up to 200 × 5 ms for the lock
// holder to change.
void killLockHolder(const ScratchDatabase& db)
{
    const QString used = "SELECT IS_USED_LOCK(" + lit(sync::branchLockName(db.name())) + ")";
    const QString holder = db.scalar(used);
    if (holder.isEmpty())
        return;
    db.exec("KILL " + holder);
    for (int i = 0; i < 200 && db.scalar(used) == holder; ++i)
        QThread::msleep(5);
}

// Reads a field such as "VmRSS" from Linux's /proc/self/status. "VmRSS:   12345 kB" gives 12345.
// Gives 0 when the file cannot be opened or the field is missing.
qint64 processMemoryKb(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

// `db` is `shared` when given, else the branch's own database. The database layer and the web
// layer both report their pumps to pumped().
RigBranch::RigBranch(const QString& number_, std::unique_ptr<ScratchDatabase> database_, const ScratchDatabase& server,
                     const QString& webBase, std::chrono::milliseconds webTimeout, Tick tick_,
                     ScratchDatabase* shared)
    : number(number_),
      ownDb(std::move(database_)),
      db(shared ? *shared : *ownDb),
      database(run, lamps, [this] { pumped(); }, nullptr),
      errors(folder.path()),
      web(run, errors, [this] { pumped(); }, webTimeout),
      logs(run, [this] { return tables.Tab_Index; }),
      ctx{run, database, web, logs, errors, settings, tables, branch, vars, state, window, [this] { pumped(); },
          [this] { ++exits; }, nullptr},
      accounting{number, [this](const QString& statement) { db.exec(statement); }},
      tick(tick_)
{
    // The connection points at the branch database and is also given the server's settings.
    const data::DbSettings s = server.settings();
    pointAt(database, run, db.settings(), &s);
    run.config.My_Branch = number;
    run.config.Riv_Server = QStringLiteral("010218");
    run.config.Url_Web = webBase;
    web.isDetailTable = sync::isDetailTable;
    run.Time_Diff = QStringLiteral("0");
    run.Kin_Yer = QStringLiteral("24");
    logs.Grid_Head_Syn();
    logs.Grid_Head_Msg();
    logs.Grid_Head_Pull();
    records::Fill_Syn_Tabs(tables, combo);
}

namespace {
// Sets the flag for a scope and restores the previous value, so an inner use cannot clear an outer
// one. Overlap::busy reads it.
struct InCycle {
    bool& flag;
    bool was;
    explicit InCycle(bool& f) : flag(f), was(f) { flag = true; }
    ~InCycle() { flag = was; }
};
}  // namespace

// Wraps each client's onReply, keeping the earlier handler. The thread gets the turn back before
// the earlier handler runs, so reply handling never overlaps another cycle.
void RigBranch::waitLikeTheProgram(Overlap* overlap)
{
    overlap_ = overlap;
    for (data::HttpClient* client : {&web.Inet1, &web.Inet3, &web.Inet8}) {
        client->setPump([this] { waited(); });
        auto told = client->onReply;
        client->onReply = [this, told](const QString& url, const data::HttpReply& reply) {
            t_waitedThisRequest = false;
            if (overlap_)
                overlap_->replied();
            if (told)
                told(url, reply);
        };
    }
}

// Only the first pump of a request counts: pumped() runs once, then the turn is given away.
void RigBranch::waited()
{
    if (t_waitedThisRequest)
        return;
    t_waitedThisRequest = true;
    pumped();
    if (overlap_)
        overlap_->waiting();
}

// Sets up the state the engine reads when synchronisation starts. Only the Program tick writes
// statistics.
void RigBranch::startSync()
{
    InCycle busy(inCycle);
    run.Syn_Run = true;
    run.Syn_Stop = false;
    run.Syn_First = qint16(db.scalar(QStringLiteral("select SynFirst from proj_tab limit 1")).toInt());
    tables.setAllCounters(1);
    branch.Chk_Rec = 1;
    branch.Chk_Del = 1;
    state.Syn_AllPass = 1;
    state.Cnt_Check = 0;
    if (tick == Tick::Program) {
        state.Cnt_Send = -1;
        state.Cnt_Rece = -1;
        statistics(0);
    }
}

// In the Engine tick no statistics are written; Cnt_Check is reset instead.
void RigBranch::cycle()
{
    InCycle busy(inCycle);
    branch.Bra_Only = -1;
    sync::Syn_Cycle(ctx);
    if (tick == Tick::Program)
        statistics(1);
    else
        state.Cnt_Check = 0;
}

// Both times are the same "now".
void RigBranch::statistics(qint16 mode)
{
    const QString now = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // As the program's bookkeeping: a failing step is skipped and the next runs.
    sync::Save_Syn_Statistic(ctx, mode, now, now, cntCycle, [](const std::function<void()>& step) {
        try {
            step();
        } catch (const std::exception&) {
        }
    });
}

// Every pump counts, even after `ended`. onPump runs after the end check.
void RigBranch::pumped()
{
    ++pumps;
    if (endAtPump > 0 && pumps >= endAtPump && !ended) {
        // The process is gone: every later statement of this engine fails, every request finds
        // nobody listening, so nothing after this point takes effect.
        ended = true;
        data::failStatements(QStringLiteral("."), 1 << 30);
        run.config.Url_Web = QStringLiteral("http://127.0.0.1:9/test1/");
    }
    if (onPump)
        onPump();
}

// The end is relative to the pumps so far: with 10 pumps and `pump` 3, the 13th pump ends the
// cycle. Clearing the failures afterwards lets later cycles of any engine run.
bool RigBranch::cycleEndingAt(int pump)
{
    endAtPump = pumps + pump;
    cycle();
    endAtPump = 0;
    if (ended)
        data::clearStatementFailures();
    return ended;
}

void RigBranch::queue(const QString& table, const QString& kind)
{
    accounting.queue(table, kind);
}

void RigBranch::add(const QString& table, const QString& noRec, const Fields& fields)
{
    accounting.add(table, noRec, fields);
}

void RigBranch::edit(const QString& table, const QString& noRec, const Fields& fields)
{
    accounting.edit(table, noRec, fields);
}

void RigBranch::remove(const QString& table, const QString& noRec)
{
    accounting.remove(table, noRec);
}

QString RigBranch::value(const QString& table, const QString& noRec, const QString& column) const
{
    return db.scalar("SELECT " + column + " FROM " + table + " WHERE no_rec = " + lit(noRec));
}

qint64 RigBranch::count(const QString& table, const QString& where) const
{
    return db.scalar("SELECT COUNT(*) FROM " + table + (where.isEmpty() ? QString() : " WHERE " + where)).toLongLong();
}

namespace {
// The databases are created concurrently. Futures are collected in launch order, so out[0] is
// "server" and out[i] matches i.
std::vector<std::unique_ptr<ScratchDatabase>> makeDatabases(int count)
{
    std::vector<std::future<std::unique_ptr<ScratchDatabase>>> pending;
    for (int i = 0; i < count; ++i)
        pending.push_back(std::async(std::launch::async, [i] {
            return std::make_unique<ScratchDatabase>(i == 0 ? QStringLiteral("server") : QStringLiteral("branch"));
        }));
    std::vector<std::unique_ptr<ScratchDatabase>> out;
    for (auto& p : pending)
        out.push_back(p.get());
    return out;
}
}  // namespace

// Branch numbers are zero-padded to two digits: "01", "02", … Branch n takes databases_[n].
SyncRig::SyncRig(int branchCount, std::chrono::milliseconds webTimeout, Tick tick)
    : databases_(makeDatabases(branchCount + 1)), webTimeout_(webTimeout), tick_(tick), server(*databases_[0])
{
    QStringList numbers;
    for (int i = 1; i <= branchCount; ++i)
        numbers << QStringLiteral("%1").arg(i, 2, 10, QChar(u'0'));
    seedBranches(server, numbers);
    for (const QString& n : numbers) {
        auto b = std::make_unique<RigBranch>(n, std::move(databases_[size_t(n.toInt())]), server, web.baseUrl(),
                                             webTimeout_, tick_);
        // Each branch database holds every branch's row and its own project row with SynFirst '0'.
        seedBranches(b->db, numbers);
        seedProject(b->db, n);
        b->startSync();
        branches.push_back(std::move(b));
    }
}

// The new branch's database gets only its project row, with SynFirst '1'. The server gets the
// branch's row with SynAdd "4".
RigBranch& SyncRig::addNewBranch(const QString& number)
{
    QStringList numbers;
    for (const auto& b : branches)
        numbers << b->number;
    seedBranches(server, {number}, QStringLiteral("4"));
    auto b = std::make_unique<RigBranch>(number, std::make_unique<ScratchDatabase>(QStringLiteral("branch")), server,
                                         web.baseUrl(), webTimeout_, tick_);
    seedProject(b->db, number, true);
    if (overlap_)
        b->waitLikeTheProgram(overlap_.get());
    b->startSync();
    branches.push_back(std::move(b));
    return *branches.back();
}

// A fresh engine on the same database. Carrying workSeq over keeps the accounting's numbering
// going.
RigBranch& SyncRig::restart(size_t index)
{
    std::unique_ptr<RigBranch>& old = branches.at(index);
    auto fresh = std::make_unique<RigBranch>(old->number, std::move(old->ownDb), server, web.baseUrl(), webTimeout_, tick_);
    fresh->accounting.workSeq = old->accounting.workSeq;
    if (overlap_)
        fresh->waitLikeTheProgram(overlap_.get());
    fresh->startSync();
    old = std::move(fresh);
    return *old;
}

SyncRig::~SyncRig() = default;

// Replaces any earlier Overlap. Branches added or restarted later are hooked in addNewBranch() and
// restart().
void SyncRig::overlap(unsigned seed)
{
    overlap_ = std::make_unique<Overlap>(*this, seed);
    for (auto& b : branches)
        b->waitLikeTheProgram(overlap_.get());
}

// Without overlap, cycles run one after another on the calling thread in the given order.
void SyncRig::together(const std::vector<size_t>& order, const std::function<void(size_t)>& cycle)
{
    const std::function<void(size_t)> run = cycle ? cycle : [this](size_t i) { branches.at(i)->cycle(); };
    if (!overlap_) {
        for (const size_t i : order)
            run(i);
        return;
    }
    overlap_->together(order, run);
}

qint64 SyncRig::handOvers() const
{
    return overlap_ ? overlap_->handOvers : 0;
}

qint64 SyncRig::overlapped() const
{
    return overlap_ ? overlap_->overlapped : 0;
}

// Branches run in index order. A fault taken counts as a change, so a round that only met faults
// is not taken as settled.
bool SyncRig::round()
{
    std::vector<size_t> order;
    for (size_t i = 0; i < branches.size(); ++i)
        order.push_back(i);
    const QString before = fingerprint();
    const qint64 faults = web.faultsTaken();
    together(order);
    return fingerprint() != before || web.faultsTaken() != faults;
}

// Letters map to indices: 'A' is 0, so "BA" queues branch 1, then branch 0.
bool SyncRig::round(const QString& order)
{
    std::vector<size_t> indices;
    for (const QChar c : order)
        indices.push_back(size_t(c.unicode() - u'A'));
    const QString before = fingerprint();
    const qint64 faults = web.faultsTaken();
    together(indices);
    return fingerprint() != before || web.faultsTaken() != faults;
}

// Gives the number of the first quiet round, or -1 when every round changed something. If rounds 1
// and 2 change and round 3 does not, the result is 3.
int SyncRig::settle(int maxRounds)
{
    for (int i = 1; i <= maxRounds; ++i) {
        if (round())
            continue;
        // A request the web service still delays does its work later: the rounds go on after it.
        if (web.delayedInFlight() == 0)
            return i;
        web.waitForDelayed(std::chrono::minutes(2));
    }
    return -1;
}

QString SyncRig::serverValue(const QString& table, const QString& noRec, const QString& column) const
{
    return server.scalar("SELECT " + column + " FROM " + table + " WHERE no_rec = " + lit(noRec));
}

qint64 SyncRig::serverCount(const QString& table, const QString& where) const
{
    return server.scalar("SELECT COUNT(*) FROM " + table + (where.isEmpty() ? QString() : " WHERE " + where)).toLongLong();
}

namespace {
const QString kNotStatistics = QStringLiteral("treco NOT IN ('branchsyn_tab', 'notic_tab')");
}

// In the Program tick, statistics and notice rows are left out of the count.
qint64 SyncRig::exchangeRows(const ScratchDatabase& db) const
{
    return db.scalar("SELECT COUNT(*) FROM atten_rec" + (tick_ == Tick::Program ? " WHERE " + kNotStatistics : QString()))
        .toLongLong();
}

// Uses CHECKSUM TABLE per database. In the Program tick, the tables the statistics rewrite are
// dropped and the ledger is hashed apart, excluding those rows. BIT_XOR of CRC32 is independent of
// row order. Databases are separated by '|'.
QString SyncRig::fingerprint() const
{
    QStringList tables = tableNames();
    if (tick_ == Tick::Program)
        tables.removeIf([](const QString& t) { return t == u"branchsyn_tab" || t == u"notic_tab"; });
    const QString statement = "CHECKSUM TABLE " + tables.join(", ") + (tick_ == Tick::Engine ? ", atten_rec" : "");
    const QString ledger = "SELECT COUNT(*), COALESCE(BIT_XOR(CRC32(CONCAT_WS('|', id, NoRec, treco, branch, SynLast, "
                           "kin1, kin2, kin3, mainbranch, DTNow))), 0) FROM atten_rec WHERE " + kNotStatistics;
    QString out;
    auto add = [&](const ScratchDatabase& d) {
        for (const auto& row : d.query(statement).rows)
            out += row.at(1).toString() + u',';
        if (tick_ == Tick::Program)
            for (const auto& row : d.query(ledger).rows)
                out += row.at(0).toString() + u'/' + row.at(1).toString();
        out += u'|';
    };
    add(server);
    for (const auto& b : branches)
        add(b->db);
    return out;
}

}  // namespace tarvelo::test
