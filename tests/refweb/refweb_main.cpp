// tarvelo-refweb: serves the reference web service on 127.0.0.1 until SIGINT or SIGTERM.
#include "support/ref_web_service.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace {

using tarvelo::test::RefWebService;

// The largest delay a MIN-MAX may name. It is printed into the usage text and into each refusal's
// wanted format.
constexpr long long kMaxDelayMs = RefWebService::StoreDelay::kMaxDelay.count();

// The default store delay as describe() renders it, taken from a default-built Options, so usage
// shows what an omitted flag leaves in place.
std::string RefWebStoreDefault()
{
    return RefWebService::Options{}.storeDelay.describe();
}

void usage()
{
    std::fprintf(stderr,
                 "usage: tarvelo-refweb --db-port PORT [--port PORT] [--downloads DIR] [--clock-offset SECONDS]\n"
                 "                      [--store-delay MIN-MAX] [--slow-stores PERCENT:MIN-MAX] [--seed N]\n"
                 "                      [--ver-num-syn TEXT] [--ver-num TEXT] [--last-send-error TEXT]\n"
                 "Serves /test1/ (the web-service scripts over the MariaDB server on 127.0.0.1:PORT given by\n"
                 "--db-port; the database, user and password come with each request) and /downloads/.\n"
                 "--port 0 (the default) picks a free port; the address is printed on the first line.\n"
                 "Requests are served at the same time, each on a database connection of its own. A row that\n"
                 "save_syn.php stores takes its DTNow when its statement starts and is committed (visible to\n"
                 "others) only after the store delay; delete_syn.php waits the same way before its commit:\n"
                 "  --store-delay MIN-MAX          milliseconds between stamp and commit (default %s)\n"
                 "  --slow-stores PERCENT:MIN-MAX  that share of the stores waits MIN-MAX ms instead, as a\n"
                 "                                 lock wait does (default none); e.g. 2:1000-3000\n"
                 "  --seed N                       seeds the delays' draw (default 1): a seed replays its delays\n"
                 "Delays are whole milliseconds from 0 to %lld, MIN at most MAX; PERCENT 0 to 100.\n",
                 RefWebStoreDefault().c_str(), kMaxDelayMs);
}

// strtoll accepts leading blanks and a sign. The check refuses an empty text, where end stays at
// text, and any trailing character: "-5" gives -5, "5x" fails.
bool wholeNumber(const char* text, long long& out)
{
    char* end = nullptr;
    out = std::strtoll(text, &end, 10);
    return end != text && *end == '\0';
}

// Digits only: no sign, no blank.
bool naturalNumber(const char* text, long long& out)
{
    char* end = nullptr;
    // errno is cleared first so that a value beyond long long, which strtoll clamps and flags with
    // ERANGE, is refused. The first-character test rejects "+3", " 3", "-3" and "".
    errno = 0;
    out = std::strtoll(text, &end, 10);
    return std::isdigit(static_cast<unsigned char>(text[0])) && *end == '\0' && errno == 0;
}

// A value `flag` does not take: what it wants (a format with the largest delay), and exit status 2.
int refused(const std::string& flag, const char* wants, const char* value)
{
    std::fprintf(stderr, "tarvelo-refweb: %s wants ", flag.c_str());
    // `wants` is the format string. A %lld in it takes the largest delay; a text without one, like
    // the seed's, leaves the argument unused.
    std::fprintf(stderr, wants, kMaxDelayMs);
    std::fprintf(stderr, ", not \"%s\"\n", value);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    RefWebService::Options options;
    long long clockOffset = 0;
    const char* verNumSyn = nullptr;
    const char* verNum = nullptr;
    const char* lastSendError = nullptr;

    // Every flag except --help consumes the next argument as its value, so `i` advances by two for
    // each pair.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "tarvelo-refweb: %s needs a value\n", arg.c_str());
            usage();
            return 2;
        }
        const char* value = argv[++i];
        long long number = 0;
        // Each branch tests the flag and its value together, so a known flag with a bad value,
        // such as "--port 70000", falls through to the final else. A successful setRange or
        // setSlowStores makes its branch false and reaches the plain `continue` further down. A
        // failed seed check is refused before the branch that stores the seed.
        if (arg == "--port" && wholeNumber(value, number) && number >= 0 && number <= 65535)
            options.port = int(number);
        else if (arg == "--db-port" && wholeNumber(value, number) && number > 0 && number <= 65535)
            options.dbPort = QString::number(number);
        else if (arg == "--downloads")
            options.downloadsDir = QString::fromLocal8Bit(value);
        else if (arg == "--clock-offset" && wholeNumber(value, number))
            clockOffset = number;
        else if (arg == "--store-delay" && !options.storeDelay.setRange(value))
            return refused(arg, "MIN-MAX in whole milliseconds from 0 to %lld with MIN at most MAX (for example 0-50)", value);
        else if (arg == "--slow-stores" && !options.storeDelay.setSlowStores(value))
            return refused(arg, "PERCENT:MIN-MAX, a share from 0 to 100 and whole milliseconds from 0 to %lld with MIN "
                                "at most MAX (for example 2:1000-3000)", value);
        else if (arg == "--seed" && !(naturalNumber(value, number) && number <= 4294967295LL))
            return refused(arg, "a whole number from 0 to 4294967295", value);
        else if (arg == "--seed")
            options.storeDelay.seed = unsigned(number);
        else if (arg == "--store-delay" || arg == "--slow-stores")
            continue;
        else if (arg == "--ver-num-syn")
            verNumSyn = value;
        else if (arg == "--ver-num")
            verNum = value;
        else if (arg == "--last-send-error")
            lastSendError = value;
        else {
            std::fprintf(stderr, "tarvelo-refweb: bad option or value: %s %s\n", arg.c_str(), value);
            usage();
            return 2;
        }
    }
    // Checked here so that a run without --db-port stops with usage, rather than reaching the
    // service's own default for an empty port.
    if (options.dbPort.isEmpty()) {
        std::fprintf(stderr, "tarvelo-refweb: --db-port is required\n");
        usage();
        return 2;
    }

    // Stop signals are taken by sigwait below; threads started later inherit the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Without this block, the default action of either signal would end the process at once, and
    // the service would never be stopped by its destructor.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        RefWebService service(options);
        service.setClockOffset(clockOffset);
        if (verNumSyn)
            service.setVerNumSyn(QString::fromLocal8Bit(verNumSyn));
        if (verNum)
            service.setVerNum(QString::fromLocal8Bit(verNum));
        if (lastSendError)
            service.setLastSendError(QString::fromLocal8Bit(lastSendError));
        // Diagnostics go to stderr, so stdout carries only the URL lines.
        std::fprintf(stderr, "tarvelo-refweb: stores commit %s after their stamp (seed %u)\n",
                     options.storeDelay.describe().c_str(), options.storeDelay.seed);
        // The first stdout line is the base URL with the bound port, which is the only way to
        // learn the port when --port is 0. A second line follows only with --downloads.
        std::printf("%s\n", service.baseUrl().toUtf8().constData());
        if (!options.downloadsDir.isEmpty())
            std::printf("%s\n", service.downloadsUrl().toUtf8().constData());
        // Flushed because stdout to a pipe is fully buffered, and the process then blocks in
        // sigwait.
        std::fflush(stdout);
        int received = 0;
        // Returns once SIGINT or SIGTERM is pending. Leaving the try block destroys the service,
        // which stops it, before main returns 0.
        sigwait(&stopSignals, &received);
    } catch (const std::exception& e) {
        // Failures thrown from the constructor, such as no free port or a missing downloads
        // folder, end here with status 1.
        std::fprintf(stderr, "tarvelo-refweb: %s\n", e.what());
        return 1;
    }
    return 0;
}
