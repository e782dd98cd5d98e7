// tarvelo-livesoak: three to five `tarvelo` programs at once over one server database and the
// reference web service, each branch's accounting application writing beside its program, now and
// then a program killed and started again. Once the writers stop and everything is quiet (or the
// wait for it ends), it prints the soak's counts and exits non-zero unless all are 0.
#include "data/odbc.h"
#include "data/settings_store.h"
#include "data/sql_text.h"
#include "support/accounting_app.h"
#include "support/soak.h"
#include "support/sync_rig.h"
#include "support/test_db.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace tarvelo;
using namespace tarvelo::test;
using namespace std::chrono_literals;
using data::sqlLiteral;
using Clock = std::chrono::steady_clock;

// The web service's store delays, where it offers them: each row committed 0–50 ms after its
// stamp, 2 % of them 1–3 s after it, as a lock wait or a slow flush does.
const QStringList kStoreDelays{QStringLiteral("--store-delay"), QStringLiteral("0-50"), QStringLiteral("--slow-stores"),
                               QStringLiteral("2:1000-3000")};
constexpr int kSkipped = 77;  // what CTest takes as a skipped test

// SIGINT or SIGTERM: the soak ends early, but still stops everything it started, counts and
// drops its databases.
std::atomic<bool> g_interrupted{false};
extern "C" void interrupt(int)
{
    g_interrupted = true;
}

struct Options {
    double minutes = 10;
    int branches = 3;
    unsigned seed = 1;
    int quietSeconds = 1800;  // the longest wait for quiet
    int stuckSeconds = 300;   // the wait ends once nothing has changed for this long
    bool delays = true;
    QString exe = QStringLiteral(TARVELO_EXE);
    QString refweb = QStringLiteral(TARVELO_REFWEB);
    QString logs;
};

void say(const QString& text)
{
    std::printf("%s\n", text.toUtf8().constData());
    std::fflush(stdout);
}

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// ---- processes -------------------------------------------------------------------------------

// A program this soak started; it ends with the soak, however the soak ends.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(0ms); }

    void start(const QStringList& args, const QStringList& env, const QString& out, const QString& err)
    {
        // Everything the child needs is made before the fork: writer threads run meanwhile.
        std::vector<QByteArray> a, e;
        for (const QString& s : args)
            a.push_back(s.toLocal8Bit());
        for (const QString& s : env)
            e.push_back(s.toLocal8Bit());
        std::vector<char*> av, ev;
        for (QByteArray& s : a)
            av.push_back(s.data());
        for (QByteArray& s : e)
            ev.push_back(s.data());
        av.push_back(nullptr);
        ev.push_back(nullptr);
        const QByteArray outPath = out.toLocal8Bit(), errPath = err.toLocal8Bit();
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0)
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            // Nothing of the soak's own (database sessions) stays open in the child.
            ::close_range(3, ~0U, 0);
            const int in = ::open("/dev/null", O_RDONLY);
            const int o = ::open(outPath.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            const int r = ::open(errPath.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(in, 0);
            ::dup2(o, 1);
            ::dup2(r, 2);
            ::close_range(3, ~0U, 0);
            ::execve(av[0], av.data(), ev.data());
            ::_exit(127);
        }
        pid_ = pid;
        status_ = -1;
    }

    // False once it has ended (reaped here); status() then says how.
    bool running()
    {
        if (pid_ <= 0)
            return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            status_ = st;
            return false;
        }
        return true;
    }

    // SIGTERM, then SIGKILL once `grace` has passed (at once without one); waits until it has ended.
    void stop(std::chrono::milliseconds grace)
    {
        if (!running())
            return;
        ::kill(pid_, grace > 0ms ? SIGTERM : SIGKILL);
        const auto until = Clock::now() + grace;
        while (running() && Clock::now() < until)
            std::this_thread::sleep_for(50ms);
        if (running())
            ::kill(pid_, SIGKILL);
        int st = 0;
        if (pid_ > 0 && ::waitpid(pid_, &st, 0) == pid_)
            status_ = st;
        pid_ = -1;
    }

    QString howEnded() const
    {
        if (WIFSIGNALED(status_))
            return QStringLiteral("signal %1").arg(WTERMSIG(status_));
        return QStringLiteral("exit status %1").arg(WEXITSTATUS(status_));
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// This process's environment without the names given.
QStringList environmentWithout(const QStringList& names)
{
    QStringList env;
    for (char** e = environ; *e; ++e) {
        const QString entry = QString::fromLocal8Bit(*e);
        if (!names.contains(entry.section(u'=', 0, 0)))
            env << entry;
    }
    return env;
}

QString readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

void writeFile(const QString& path, const QString& text)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + path.toStdString());
    f.write(text.toUtf8());
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// ---- the web service -------------------------------------------------------------------------

// Whether this build of the web service takes the store delays: its usage names them.
bool refwebHasStoreDelays(const QString& refweb)
{
    const QByteArray command = (refweb + " --help 2>&1").toLocal8Bit();
    FILE* p = ::popen(command.constData(), "r");
    if (!p)
        return false;
    QByteArray usage;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        usage.append(buf, qsizetype(n));
    ::pclose(p);
    return usage.contains("--store-delay");
}

// The one place its command line is made. `offered`: it takes the store delays, `delays`: the
// soak wants them (else every store commits at once).
QStringList refwebCommand(const Options& o, bool offered)
{
    QStringList args{o.refweb, QStringLiteral("--db-port"), TestServer::get().port};
    if (offered)
        args += o.delays ? kStoreDelays : QStringList{QStringLiteral("--store-delay"), QStringLiteral("0-0")};
    return args;
}

// ---- the branches' programs ------------------------------------------------------------------

struct Program {
    QString number;
    const ScratchDatabase* db = nullptr;
    QString config, state, out;  // its XDG_CONFIG_HOME and XDG_STATE_HOME, and its standard output
    Child child;
    bool down = false;  // killed, to be started again at `startAt`
    Clock::time_point startAt;
    int starts = 0, kills = 0, endedAlone = 0;

    QString reasonLog() const { return readFile(state + "/Tarvelo/tarvelo.log"); }
    // Seconds since its last cycle tick ended: the tick stamps its statistics row.
    qint64 idle() const
    {
        const QDateTime t = QDateTime::fromString(
            db->scalar("SELECT DatTim1 FROM branchsyn_tab WHERE no_rec = " + sqlLiteral(number)), QStringLiteral("yyyyMMddHHmmss"));
        return t.isValid() ? t.secsTo(QDateTime::currentDateTime()) : 0;
    }
};

// The branch machine's settings, as demo.sh writes them: start-up values and the local database.
void installProgram(Program& p, const QString& folder, const ScratchDatabase& server, const QString& webBase)
{
    p.config = folder + "/config";
    p.state = folder + "/state";
    p.out = folder + "/tarvelo.out";
    QDir().mkpath(p.config + "/Tarvelo");
    QDir().mkpath(p.state);
    const data::DbSettings s = server.settings();
    writeFile(p.config + "/Tarvelo/config.ini",
              QStringLiteral("DB_Server_Ser = %1\nDB_User_Ser = %2\nDB_Pas_Ser = %3\nDB_Name_Ser = %4\nMy_Branch = %5\n"
                             "Riv_Server = 010218\nIp_Ser = 127.0.0.1\nNo_Dev = SOAK-%5\nUrl_Web = %6\nUrl_Downloads = %7\n")
                  .arg(s.host, s.user, s.password, s.name, p.number, webBase,
                       webBase.section(u'/', 0, 2) + QStringLiteral("/downloads/")));
    const data::DbSettings local = p.db->settings();
    data::IniSettingsStore store(p.config);
    for (const auto& [key, value] : {std::pair{"SaveInServer_Databes", local.host}, {"SaveInPort", local.port},
                                     {"SaveInName_Databes", local.name}, {"SaveInUser_Databes", local.user},
                                     {"SaveInPas_Databes", local.password}})
        store.write(QStringLiteral("Veld"), QStringLiteral("Settings"), QString::fromLatin1(key), value);
}

// As the calling application starts it: its name handed over, then the program.
void startProgram(Program& p, const Options& o)
{
    data::IniSettingsStore(p.config).write(QStringLiteral("Tarvelo"), QStringLiteral("Settings"), QStringLiteral("NameTab"),
                                           QStringLiteral("LiveSoak"));
    // Without a runtime folder its lock file lives in its settings folder, one per branch.
    QStringList env = environmentWithout(
        {QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("XDG_STATE_HOME"),
         QStringLiteral("QT_QPA_PLATFORM")});
    env << "XDG_CONFIG_HOME=" + p.config << "XDG_STATE_HOME=" + p.state << QStringLiteral("QT_QPA_PLATFORM=offscreen");
    p.child.start({o.exe, QStringLiteral("--config"), p.config + "/Tarvelo/config.ini"}, env, p.out, p.out);
    p.down = false;
    ++p.starts;
}

// ---- the accounting applications -------------------------------------------------------------

struct Record : SoakRecord {
    // A refusal under way: the row at branch `holder` that names the record, and the deletion
    // branch `deleter` made; once the refusal is back the row goes, and the record is deleted
    // `again` as soon as it is in step.
    int holder = -1, deleter = -1;
    QString user;
    int pause = 0;
    bool again = false;
    bool settled() const { return deleted || (holder < 0 && !again); }
};

struct Tally {
    int plain = 0, invoices = 0, edits = 0, deletions = 0, refused = 0;
    QString text() const
    {
        return QStringLiteral("%1 records, %2 invoices with lines, %3 edits, %4 deletions (%5 refused first by a row "
                              "naming the record)")
            .arg(plain)
            .arg(invoices)
            .arg(edits)
            .arg(deletions)
            .arg(refused);
    }
};

// What the writers share: the records made, under one lock, so that no record is edited while
// its deletion runs.
struct World {
    std::mutex m;
    std::condition_variable wake;
    bool stop = false;
    std::vector<Record> records;
    int serial = 0;
    Tally tally;
    QString error;  // a writer that failed
};

const char* const kPlainTables[] = {"city_tab", "bank_tab", "nati_tab"};

// One branch's accounting application: it writes its own database, a change at a time, while
// the program synchronises it. Reads of the other databases tell it what is in step.
class Writer {
public:
    Writer(World& world, std::vector<const ScratchDatabase*> dbs, QStringList numbers, int me, unsigned seed)
        : world_(world), dbs_(std::move(dbs)), numbers_(std::move(numbers)), me_(me), rng_(seed)
    {
        app_.branch = numbers_.at(me);
        app_.exec = [this](const QString& statement) { conn(me_ + 1).query(statement); };
    }

    void run()
    {
        std::unique_lock lock(world_.m);
        while (!world_.stop) {
            world_.wake.wait_for(lock, std::chrono::milliseconds(pick(500, 2500)), [this] { return world_.stop; });
            if (world_.stop)
                break;
            try {
                act();
            } catch (const std::exception& e) {
                world_.error = "branch " + numbers_.at(me_) + "'s writer: " + QString::fromLocal8Bit(e.what());
                world_.stop = true;
                world_.wake.notify_all();
            }
        }
    }

    // Refusals back at this branch: the row that caused each goes, and the record is deleted
    // again once it is in step. Called with the world's lock held.
    void finishRefusals()
    {
        for (Record& r : world_.records) {
            if (r.deleter != me_)
                continue;
            if (r.holder >= 0 && copy(me_ + 1, r) == u"0" && r.pause-- <= 0) {
                const auto table = referenceTo(r.table).first;
                conn(r.holder + 1).query("DELETE FROM " + table + " WHERE no_rec = " + sqlLiteral(r.user));
                r.holder = -1;
                r.again = true;
            }
            if (r.again && inStep(r)) {
                change([&] { app_.remove(r.table, r.noRec); });
                r.again = false;
                r.deleted = true;
                ++world_.tally.deletions;
            }
        }
    }

private:
    void act()
    {
        finishRefusals();
        const int roll = pick(1, 100);
        if (roll <= 35)
            addPlain();
        else if (roll <= 50)
            addInvoice();
        else if (roll <= 70)
            editSome();
        else
            deleteSome();
    }

    QString nextNumber() { return numbers_.at(me_) + QStringLiteral("%1").arg(++world_.serial, 6, 10, QChar(u'0')); }

    void addPlain()
    {
        Record r;
        r.table = QString::fromLatin1(kPlainTables[pick(0, 2)]);
        r.noRec = nextNumber();
        change([&] { app_.add(r.table, r.noRec, {{"Ne_Rec", "v0"}}); });
        world_.records.push_back(r);
        ++world_.tally.plain;
    }

    // Its lines first, then the invoice, in one transaction as the application saves a document.
    void addInvoice()
    {
        Record r;
        r.table = QStringLiteral("invoice_tab");
        r.linesTable = QStringLiteral("rowvoi_tab");
        r.noRec = nextNumber();
        for (int i = pick(1, 3); i > 0; --i)
            r.lines << nextNumber();
        change([&] {
            for (const QString& line : r.lines)
                app_.add(r.linesTable, line, {{"NRS1", r.noRec}, {"DRS1", "R1"}});
            app_.add(r.table, r.noRec,
                     {{"Ne_Rec", "v0"}, {"DRS1", "R1"}, {"CRS1", QString::number(r.lines.size())}, {"CRS2", "0"},
                      {"CRS3", "0"}});
        });
        world_.records.push_back(r);
        ++world_.tally.invoices;
    }

    // A live record this branch holds, whoever made it, with no deletion under way.
    Record* heldLive()
    {
        for (int tries = 0; tries < 10 && !world_.records.empty(); ++tries) {
            Record& r = world_.records.at(size_t(pick(0, int(world_.records.size()) - 1)));
            if (r.holder < 0 && !r.again && !r.deleted && copy(me_ + 1, r) == u"0")
                return &r;
        }
        return nullptr;
    }

    void editSome()
    {
        if (Record* r = heldLive()) {
            const QString value = QStringLiteral("v%1 at %2").arg(++world_.serial).arg(numbers_.at(me_));
            change([&] { app_.edit(r->table, r->noRec, {{"Ne_Rec", value}}); });
            ++world_.tally.edits;
        }
    }

    // A record in step; now and then another branch that holds it closed holds a row that names
    // it first, so that the deletion is refused.
    void deleteSome()
    {
        // Three in ten are to be refused: those look further for a record that another branch
        // holds closed, and are made plainly where none is found.
        const bool refuse = pick(1, 100) <= 30;
        Record* r = nullptr;
        std::vector<int> closed;
        for (int tries = 0; tries < (refuse ? 20 : 10) && (!r || (refuse && closed.empty())); ++tries) {
            std::vector<int> here;
            if (Record* c = heldLive(); c && inStep(*c, &here) && (!r || !here.empty())) {
                r = c;
                closed = here;
            }
        }
        if (!r)
            return;
        if (refuse && !closed.empty()) {
            r->holder = closed.at(size_t(pick(0, int(closed.size()) - 1)));
            r->deleter = me_;
            r->user = nextNumber();
            r->pause = pick(0, 2);
            const auto [table, column] = referenceTo(r->table);
            conn(r->holder + 1)
                .query("INSERT INTO " + table + " (no_rec, No_Branch, SynAdd, SynDele, " + column + ") VALUES ("
                       + sqlLiteral(r->user) + ", " + sqlLiteral(numbers_.at(r->holder)) + ", '0', '0', "
                       + sqlLiteral(r->noRec) + ")");
            ++world_.tally.refused;
        }
        change([&] { app_.remove(r->table, r->noRec); });
        r->deleted = r->holder < 0;
        ++world_.tally.deletions;
    }

    // Its copy's SynDele in database `db` (0 the server); empty when it has none.
    QString copy(int db, const Record& r)
    {
        const data::ResultData d =
            conn(db).query("SELECT SynDele FROM " + r.table + " WHERE no_rec = " + sqlLiteral(r.noRec));
        return d.rows.empty() ? QString() : d.rows[0][0].toString();
    }

    // The server's version wherever the record is held (a branch may not have it yet), with no
    // edit waiting to leave; `closed` gets the other branches that hold it closed and live.
    bool inStep(const Record& r, std::vector<int>* closed = nullptr)
    {
        auto row = [&](int db) {
            const data::ResultData d = conn(db).query("SELECT CONCAT_WS('|', COALESCE(DatTim2, ''), SynAdd, SynDele) FROM "
                                                      + r.table + " WHERE no_rec = " + sqlLiteral(r.noRec));
            return d.rows.empty() ? QStringList() : d.rows[0][0].toString().split(u'|');
        };
        const QString version = row(0).value(0);
        if (version.isEmpty())
            return false;
        for (int b = 0; b < int(numbers_.size()); ++b) {
            const QStringList here = row(b + 1);
            if (here.isEmpty())
                continue;
            if (here.value(1) == u"1" || here.value(1) == u"5" || here.value(0) != version)
                return false;
            if (closed && b != me_ && here.value(1) == u"4" && here.value(2) == u"0")
                closed->push_back(b);
        }
        return true;
    }

    // One change of the application's in one transaction; a deadlock or a lost session is tried again.
    void change(const std::function<void()>& writes)
    {
        for (int attempt = 1;; ++attempt) {
            try {
                conn(me_ + 1).query(QStringLiteral("START TRANSACTION"));
                writes();
                conn(me_ + 1).query(QStringLiteral("COMMIT"));
                return;
            } catch (const data::DbError&) {
                conns_[size_t(me_ + 1)].reset();
                if (attempt == 3)
                    throw;
            }
        }
    }

    data::OdbcConnection& conn(int db)
    {
        auto& c = conns_[size_t(db)];
        if (!c)
            c = dbs_.at(size_t(db))->connect();
        return *c;
    }

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

    World& world_;
    std::vector<const ScratchDatabase*> dbs_;  // the server, then each branch
    std::map<size_t, std::shared_ptr<data::OdbcConnection>> conns_;
    QStringList numbers_;
    int me_;
    std::mt19937 rng_;
    AccountingApp app_;
};

// ---- quiet -----------------------------------------------------------------------------------

const char* const kRecordTables[] = {"city_tab", "bank_tab", "nati_tab", "invoice_tab"};

// Per database: a checksum of each record table and of the lines, then the copies not closed and
// the ledger rows beyond the statistics rows and notices.
QString stateOf(const ScratchDatabase& db)
{
    QStringList parts, open;
    for (const char* t : kRecordTables) {
        parts << QStringLiteral("(SELECT CONCAT(COUNT(*), '/', COALESCE(BIT_XOR(CRC32(CONCAT_WS('|', no_rec, Ne_Rec, "
                                "DatTim2, SynDele))), 0)) FROM %1)")
                     .arg(QLatin1String(t));
        open << QStringLiteral("(SELECT COUNT(*) FROM %1 WHERE SynAdd <> '4')").arg(QLatin1String(t));
    }
    parts << QStringLiteral("(SELECT CONCAT(COUNT(*), '/', COALESCE(BIT_XOR(CRC32(CONCAT_WS('|', no_rec, NRS1, DRS1))), "
                            "0)) FROM rowvoi_tab)");
    return db.scalar("SELECT CONCAT_WS(' ', " + parts.join(", ") + ", 'open', " + open.join(" + ")
                     + ", 'ledger', (SELECT COUNT(*) FROM atten_rec WHERE treco NOT IN ('branchsyn_tab', 'notic_tab')))");
}

// The server's ledger rows left, by what each is in its exchange.
QString ledgerKinds(const ScratchDatabase& server)
{
    const data::ResultData d = server.query(QStringLiteral(
        "SELECT CASE kin1 WHEN '0' THEN IF(kin2 = '0', 'record announcements', 'record closings') "
        "WHEN '1' THEN IF(mainbranch = '0', 'answers to records', 'answers to record closings') "
        "WHEN '2' THEN IF(kin2 = '0', 'deletion announcements', 'deletion closings') "
        "ELSE IF(mainbranch = '0', 'answers to deletions', 'answers to deletion closings') END AS kind, COUNT(*) "
        "FROM atten_rec WHERE treco NOT IN ('branchsyn_tab', 'notic_tab') GROUP BY kind ORDER BY kind"));
    QStringList out;
    for (const auto& row : d.rows)
        out << row.at(1).toString() + u' ' + row.at(0).toString();
    return out.join(QStringLiteral(", "));
}

// ---- the soak --------------------------------------------------------------------------------

Options parse(int argc, char** argv)
{
    Options o;
    auto usage = [] {
        std::fprintf(stderr,
                     "usage: tarvelo-livesoak [--minutes M] [--branches 3-5] [--seed S] [--no-delays] [--quiet SECONDS]\n"
                     "                        [--stuck SECONDS] [--logs DIR] [--exe PATH] [--refweb PATH]\n"
                     "Runs that many tarvelo programs at once against the test MariaDB (TARVELO_TEST_DB_*), writes\n"
                     "as each branch's accounting application for M minutes (default 10), then waits for everything\n"
                     "to settle, at most --quiet seconds (default 1800) and no longer than --stuck seconds (default\n"
                     "300) without any change, and prints the counts; non-zero exit unless all are 0.\n");
    };
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == u"--no-delays") {
            o.delays = false;
            continue;
        }
        const bool help = arg == u"--help" || arg == u"-h";
        if (help || i + 1 >= argc) {
            usage();
            std::exit(help ? 0 : 2);
        }
        const QString value = QString::fromLocal8Bit(argv[++i]);
        bool ok = true;
        if (arg == u"--minutes")
            ok = (o.minutes = value.toDouble(&ok)) > 0 && ok;
        else if (arg == u"--branches")
            ok = (o.branches = value.toInt(&ok)) >= 3 && o.branches <= 5 && ok;
        else if (arg == u"--seed")
            o.seed = value.toUInt(&ok);
        else if (arg == u"--quiet")
            ok = (o.quietSeconds = value.toInt(&ok)) > 0 && ok;
        else if (arg == u"--stuck")
            ok = (o.stuckSeconds = value.toInt(&ok)) > 0 && ok;
        else if (arg == u"--logs")
            o.logs = value;
        else if (arg == u"--exe")
            o.exe = value;
        else if (arg == u"--refweb")
            o.refweb = value;
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "tarvelo-livesoak: bad option or value: %s %s\n", argv[i - 1], argv[i]);
            usage();
            std::exit(2);
        }
    }
    return o;
}

class LiveSoak {
public:
    explicit LiveSoak(Options o) : o_(std::move(o)), rng_(o_.seed) {}
    ~LiveSoak() { stopWriters(); }

    int run()
    {
        makeDatabases();
        if (!startWebService())
            return 1;
        // The applications write first, so that each program's first cycle finds work: one that
        // finds none sleeps two minutes.
        startWriters();
        std::this_thread::sleep_for(3s);
        for (Program& p : programs_)
            startProgram(p, o_);
        if (const int failed = waitForStartUps()) {
            stopWriters();
            return failed;
        }
        drive();
        stopWriters();
        for (Program& p : programs_)
            if (p.down)
                startProgram(p, o_);
        {
            std::lock_guard lock(world_.m);
            say(QStringLiteral("writers stopped after %1 s: %2; %3 programs killed with SIGKILL and started again")
                    .arg(int(secondsSince(writing_)))
                    .arg(world_.tally.text())
                    .arg(kills_));
        }
        waitForQuiet();
        for (Program& p : programs_)
            p.child.stop(10s);
        web_.stop(5s);
        return report();
    }

private:
    void makeDatabases()
    {
        // Made side by side: each takes seconds.
        std::vector<std::future<std::unique_ptr<ScratchDatabase>>> pending;
        for (int i = 0; i <= o_.branches; ++i)
            pending.push_back(std::async(std::launch::async, [i] {
                return std::make_unique<ScratchDatabase>(i == 0 ? QStringLiteral("server") : QStringLiteral("branch"));
            }));
        for (auto& p : pending)
            dbs_.push_back(p.get());
        for (int i = 1; i <= o_.branches; ++i)
            numbers_ << QStringLiteral("%1").arg(i, 2, 10, QChar(u'0'));
        seedBranches(*dbs_[0], numbers_);
        programs_ = std::vector<Program>(size_t(o_.branches));
        for (int i = 0; i < o_.branches; ++i) {
            seedBranches(*dbs_[size_t(i + 1)], numbers_);
            seedProject(*dbs_[size_t(i + 1)], numbers_[i]);
            programs_[size_t(i)].number = numbers_[i];
            programs_[size_t(i)].db = dbs_[size_t(i + 1)].get();
        }
    }

    bool startWebService()
    {
        const bool offered = refwebHasStoreDelays(o_.refweb);
        const QStringList command = refwebCommand(o_, offered);
        const QString out = folder_.path() + "/refweb.out";
        web_.start(command, environmentWithout({}), out, folder_.path() + "/refweb.err");
        QString base;
        for (int i = 0; i < 100 && base.isEmpty(); ++i) {
            std::this_thread::sleep_for(100ms);
            base = readFile(out).section(u'\n', 0, 0).trimmed();
        }
        if (base.isEmpty()) {
            say("the web service did not start: " + readFile(folder_.path() + "/refweb.err"));
            return false;
        }
        for (Program& p : programs_)
            installProgram(p, folder_.path() + "/branch" + p.number, *dbs_[0], base);
        say(QStringLiteral("live soak: %1 tarvelo programs at once for %2 min of writing, seed %3; %4")
                .arg(o_.branches)
                .arg(o_.minutes)
                .arg(o_.seed)
                .arg(!offered ? QStringLiteral("web service WITHOUT store delays: this tarvelo-refweb takes no --store-delay")
                              : "web service " + command.mid(3).join(u' ')));
        return true;
    }

    // Every program's start-up has passed once its first statistics row is there.
    int waitForStartUps()
    {
        const auto until = Clock::now() + 60s;
        for (Program& p : programs_) {
            while (p.db->scalar(QStringLiteral("SELECT COUNT(*) FROM branchsyn_tab")).toInt() == 0) {
                if (p.reasonLog().contains(u"no ICMP socket")) {
                    say("skipped: tarvelo may not send its ICMP echo here; as root run: /usr/sbin/setcap cap_net_raw+ep "
                        + o_.exe);
                    return kSkipped;
                }
                if (!p.child.running() || Clock::now() > until || g_interrupted) {
                    say("branch " + p.number + "'s program did not start:\n" + readFile(p.out) + p.reasonLog());
                    return 1;
                }
                std::this_thread::sleep_for(200ms);
            }
        }
        return 0;
    }

    void startWriters()
    {
        std::vector<const ScratchDatabase*> dbs;
        for (const auto& d : dbs_)
            dbs.push_back(d.get());
        for (int i = 0; i < o_.branches; ++i)
            writers_.push_back(std::make_unique<Writer>(world_, dbs, numbers_, i, o_.seed * 1000u + unsigned(i)));
        for (auto& w : writers_)
            threads_.emplace_back([&w] { w->run(); });
        writing_ = Clock::now();
    }

    void stopWriters()
    {
        {
            std::lock_guard lock(world_.m);
            world_.stop = true;
        }
        world_.wake.notify_all();
        for (auto& t : threads_)
            t.join();
        threads_.clear();
    }

    // Until the minutes asked are over: now and then a program is killed and started again a few
    // seconds later.
    void drive()
    {
        const auto end = writing_ + std::chrono::milliseconds(qint64(o_.minutes * 60'000));
        auto nextKill = Clock::now() + std::chrono::seconds(pick(15, 30));
        auto nextNote = writing_ + 30s;
        while (Clock::now() < end && !stopped() && !g_interrupted) {
            std::this_thread::sleep_for(250ms);
            keepRunning();
            if (Clock::now() >= nextKill) {
                Program& p = programs_.at(size_t(pick(0, o_.branches - 1)));
                if (!p.down) {
                    p.child.stop(0ms);
                    p.down = true;
                    p.startAt = Clock::now() + std::chrono::milliseconds(pick(1000, 5000));
                    ++p.kills;
                    ++kills_;
                }
                nextKill = Clock::now() + std::chrono::seconds(pick(20, 60));
            }
            if (Clock::now() >= nextNote) {
                nextNote += 30s;
                std::lock_guard lock(world_.m);
                say(QStringLiteral("  %1 s: %2; %3 programs killed")
                        .arg(int(secondsSince(writing_)))
                        .arg(world_.tally.text())
                        .arg(kills_));
            }
        }
    }

    bool stopped()
    {
        std::lock_guard lock(world_.m);
        return world_.stop;
    }

    // A killed program starts again when its time comes; one that ended by itself is noted and
    // started again.
    void keepRunning()
    {
        for (Program& p : programs_) {
            if (p.down) {
                if (Clock::now() >= p.startAt)
                    startProgram(p, o_);
                continue;
            }
            if (!p.child.running()) {
                ++p.endedAlone;
                say("  branch " + p.number + "'s program ended by itself (" + p.child.howEnded() + "); started again");
                startProgram(p, o_);
            }
        }
    }

    // Until every database holds the same records and lines, every copy is closed, no ledger row
    // but the statistics rows and notices is left and no refusal is still to be finished; or until
    // nothing has changed for the stuck time, or the longest wait is over. A program sleeps two
    // minutes after a cycle that did nothing: when nothing has changed for a few seconds, those
    // asleep are started again, as the calling application would, and every one now and then.
    void waitForQuiet()
    {
        const auto start = Clock::now();
        const auto until = start + std::chrono::seconds(o_.quietSeconds);
        QString last;
        QStringList unsettled;
        auto moved = start, woke = start;  // the state's last change, the programs' last new start
        int restarts = 0, quietPolls = 0;
        bool stuck = false;
        while (Clock::now() < until && !g_interrupted) {
            keepRunning();
            unsettled.clear();
            {
                std::lock_guard lock(world_.m);
                for (auto& w : writers_)
                    w->finishRefusals();
                for (const Record& r : world_.records)
                    if (!r.settled())
                        unsettled << r.table + u' ' + r.noRec;
            }
            QString now;
            bool quiet = unsettled.isEmpty();
            const QString server = stateOf(*dbs_[0]);
            for (const auto& d : dbs_) {
                const QString here = d == dbs_[0] ? server : stateOf(*d);
                quiet = quiet && here == server && here.endsWith(u"open 0 ledger 0");
                now += here + u'\n';
            }
            quietPolls = quiet ? quietPolls + 1 : 0;
            if (quietPolls >= 3)
                break;
            if (now != last) {
                last = now;
                moved = Clock::now();
                int open = 0, ledger = 0;
                for (const QString& line : now.split(u'\n', Qt::SkipEmptyParts)) {
                    open += line.section(u' ', -3, -3).toInt();
                    ledger += line.section(u' ', -1).toInt();
                }
                say(QStringLiteral("  %1 s: %2 copies not closed, %3 ledger rows, %4 refused deletions to make again%5")
                        .arg(int(secondsSince(start)))
                        .arg(open)
                        .arg(ledger)
                        .arg(unsettled.size())
                        .arg(quiet ? QStringLiteral(", every database equal") : QString()));
            } else if (Clock::now() - moved > std::chrono::seconds(o_.stuckSeconds)) {
                stuck = true;
                break;
            } else if (Clock::now() - std::max(moved, woke) > 3s) {
                const bool all = Clock::now() - woke > 30s && Clock::now() - moved > 30s;
                for (Program& p : programs_)
                    if (all || p.idle() > 3) {
                        p.child.stop(10s);
                        startProgram(p, o_);
                        ++restarts;
                        woke = Clock::now();
                    }
            }
            std::this_thread::sleep_for(1s);
        }
        say(QStringLiteral("%1 after %2 s%3 (programs started again %4 times meanwhile)")
                .arg(quietPolls >= 3 ? QStringLiteral("quiet") : QStringLiteral("NOT quiet"))
                .arg(int(secondsSince(start)))
                .arg(stuck ? QStringLiteral(", nothing changed in the last %1 s").arg(o_.stuckSeconds) : QString())
                .arg(restarts));
        if (quietPolls >= 3)
            return;
        // Per database (the server first) the record tables' and the lines' counts and checksums,
        // the copies not closed and the ledger rows.
        say("  last state:\n    " + last.trimmed().replace(u'\n', QStringLiteral("\n    ")));
        if (!unsettled.isEmpty())
            say("  refused deletions still to be made again: " + unsettled.join(QStringLiteral(", ")));
    }

    int report()
    {
        NamedDatabases named{{QStringLiteral("server"), dbs_[0].get()}};
        for (int i = 0; i < o_.branches; ++i)
            named.emplace_back("branch " + numbers_[i], dbs_[size_t(i + 1)].get());
        std::vector<SoakRecord> expected;
        for (const Record& r : world_.records)
            expected.push_back(r);
        const SoakCounts c = countSoak(expected, named);
        int endedAlone = 0;
        for (const Program& p : programs_)
            endedAlone += p.endedAlone;
        say(QStringLiteral("live soak: %1 branches, records %2, %3, programs ended by themselves %4 (%5)")
                .arg(o_.branches)
                .arg(expected.size())
                .arg(c.summary())
                .arg(endedAlone)
                .arg(world_.tally.text()));
        if (c.ledgerRows > 0)
            say("  server ledger rows left: " + ledgerKinds(*dbs_[0]));
        for (const QString& l : c.left)
            say("  left " + l);
        for (const Program& p : programs_) {
            const QString reasons = p.reasonLog();
            say(QStringLiteral("  branch %1: started %2 times, killed %3 times; %4 lines in its reason log")
                    .arg(p.number)
                    .arg(p.starts)
                    .arg(p.kills)
                    .arg(reasons.count(u'\n')));
        }
        keepLogs();
        if (!world_.error.isEmpty()) {
            say("failed: " + world_.error);
            return 1;
        }
        if (g_interrupted) {
            say(QStringLiteral("interrupted"));
            return 1;
        }
        return c.zero() && endedAlone == 0 ? 0 : 1;
    }

    void keepLogs()
    {
        if (o_.logs.isEmpty())
            return;
        QDir(o_.logs).removeRecursively();
        for (const Program& p : programs_) {
            const QString to = o_.logs + "/branch-" + p.number;
            QDir().mkpath(to);
            QFile::copy(p.out, to + "/tarvelo.out");
            for (const QString& f : QDir(p.state + "/Tarvelo").entryList(QDir::Files))
                QFile::copy(p.state + "/Tarvelo/" + f, to + u'/' + f);
        }
        QFile::copy(folder_.path() + "/refweb.err", o_.logs + "/refweb.err");
        say("  logs kept in " + o_.logs);
    }

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

    Options o_;
    std::mt19937 rng_;
    QTemporaryDir folder_{QDir::tempPath() + QStringLiteral("/tarvelo-livesoak.XXXXXX")};
    std::vector<std::unique_ptr<ScratchDatabase>> dbs_;  // the server, then each branch
    QStringList numbers_;
    std::vector<Program> programs_;
    Child web_;
    World world_;
    std::vector<std::unique_ptr<Writer>> writers_;
    std::vector<std::thread> threads_;
    Clock::time_point writing_;
    int kills_ = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    struct sigaction stop {};
    stop.sa_handler = interrupt;
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);
    try {
        LiveSoak soak(options);
        return soak.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvelo-livesoak: %s\n", e.what());
        return 1;
    }
}
