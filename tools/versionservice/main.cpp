// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Corvane updater developers
//
// The update service: answers the updaters' UDP queries for the version list,
// the news and the banner. Run with a configuration file (see
// versionservice.ini and the README, "Running the update service"), or, as
// the reference service of the tests and the demo, with its answers on the
// command line and no rate limiting.
#include "tools/versionservice/serviceconfig.h"
#include "tools/versionservice/updateservice.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Both ends of the socket pair, -1 until catchSignals creates it: the handler writes to [1], and
// the event loop reads [0] through the notifier set up in main.
int signalFds[2] = { -1, -1 };

// Runs in signal context, so it only calls write, which may be used there, and it restores errno
// so the interrupted code sees its own value. The byte sent is the signal number, which fits in a
// char for SIGHUP, SIGTERM and SIGINT. The write's result is discarded: on the non-blocking pair a
// full buffer makes it fail at once instead of stalling the handler.
extern "C" void onSignal(int number)
{
    const int saved = errno;
    const char byte = char(number);
    (void)!::write(signalFds[1], &byte, 1);
    errno = saved;
}

// Signals reach the event loop through a socket pair, so a reload or the
// end happens between two datagrams, never inside one.
bool catchSignals()
{
    // Non-blocking, so neither the handler's write nor the read loop in main can block;
    // close-on-exec, so the descriptors are not passed to programs this process starts.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalFds) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by one of these signals resume instead of failing
    // with EINTR.
    action.sa_flags = SA_RESTART;
    return sigaction(SIGHUP, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0
        && sigaction(SIGINT, &action, nullptr) == 0;
}

// The text of one answer: plain (Latin-1) or given in hex so that any byte,
// NUL included, can be sent.
bool answerFrom(const QCommandLineParser& parser, const QString& name, QByteArray* answer,
                bool* enabled)
{
    *enabled = !parser.isSet("no-" + name);
    // When both NAME and NAME-hex are given, the hex form wins.
    if (parser.isSet(name + "-hex")) {
        const QString hex = parser.value(name + "-hex");
        *answer = QByteArray::fromHex(hex.toLatin1());
        // QByteArray::fromHex skips characters that are not hex digits, so the bytes are encoded
        // again and compared with the lower-cased input. For example, "4A" decodes and re-encodes
        // to "4a" and is accepted, while "41 42" decodes to "AB", re-encodes to "4142" and is
        // rejected.
        if (answer->toHex() != hex.toLatin1().toLower()) {
            std::fprintf(stderr, "invalid hex for --%s-hex\n", qPrintable(name));
            return false;
        }
    } else {
        *answer = parser.value(name).toLatin1();
    }
    return true;
}

// The help text for --help; its ports and exit codes repeat the option defaults below and the
// values main returns.
const char Description[] =
    "The update service: answers the updaters' UDP queries for the version list and\n"
    "the news (version port, 17384) and for the banner (banner port, 2009).\n"
    "\n"
    "  versionservice --config FILE [--log-queries]   run as configured in FILE\n"
    "  versionservice --check FILE                    check FILE and exit\n"
    "  versionservice --address A --versions T ...    the reference service of the\n"
    "                                                 tests and the demo, unlimited\n"
    "\n"
    "FILE is an INI file with the sections [service] (addresses, version-port,\n"
    "banner-port, counters-interval), [replies] (versions, news, banner, each also\n"
    "as NAME-hex or NAME-file) and [limits] (rate, burst, ipv4-prefix, ipv6-prefix,\n"
    "max-prefixes, max-reply-bytes); tools/versionservice/versionservice.ini\n"
    "explains each key. A bad value stops the start with one line naming the key.\n"
    "\n"
    "Signals: SIGHUP reads FILE again (a bad file keeps the running configuration\n"
    "and says why); SIGTERM ends the service. Every counters-interval (60 s) one\n"
    "line counts the queries by kind, the answered, limited and malformed ones.\n"
    "Exit codes: 0 after SIGTERM or a good --check, 2 for a bad command line or\n"
    "configuration, 3 when an address cannot be bound.";

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(Description));
    parser.addHelpOption();
    parser.addOptions({
        { "config", "Run as configured in the INI file <file>.", "file" },
        { "check", "Check the INI file <file> and exit, without binding.", "file" },
        { "log-queries", "Log every datagram received on stderr (for debugging only)." },
        { "address", "Reference service: the address to bind.", "address", "127.0.0.1" },
        { "version-port", "Reference service: port of the version and news requests.", "port",
          "17384" },
        { "banner-port", "Reference service: port of the banner request.", "port", "2009" },
        { "versions", "Reference service: version list reply, e.g. \"100#3.0.1,101#3.1-beta,102\".",
          "text" },
        { "news", "Reference service: news reply.", "text" },
        { "banner", "Reference service: banner reply, \"image URL,click URL\".", "text" },
        { "versions-hex", "Reference service: version list reply as hex bytes.", "hex" },
        { "news-hex", "Reference service: news reply as hex bytes.", "hex" },
        { "banner-hex", "Reference service: banner reply as hex bytes.", "hex" },
        { "no-versions", "Reference service: do not answer version requests." },
        { "no-news", "Reference service: do not answer news requests." },
        { "no-banner", "Reference service: do not answer banner requests." },
    });
    parser.process(app);

    // Validation only: it returns before signals are caught or any socket is bound, with 2 for a
    // bad file and 0 for a good one.
    if (parser.isSet("check")) {
        const QString path = parser.value("check");
        ServiceConfig config;
        QString error;
        if (!loadServiceConfig(path, &config, &error)) {
            std::fprintf(stderr, "versionservice: %s: %s\n", qPrintable(path), qPrintable(error));
            return 2;
        }
        std::printf("%s: valid\n", qPrintable(path));
        return 0;
    }

    const QString configPath = parser.value("config");
    ServiceConfig config;
    if (parser.isSet("config")) {
        // These options describe the reference service, so with --config each one ends the run
        // with 2 instead of being ignored; --log-queries stays allowed.
        for (const char* option : { "address", "version-port", "banner-port", "versions", "news",
                                    "banner", "versions-hex", "news-hex", "banner-hex",
                                    "no-versions", "no-news", "no-banner" }) {
            if (parser.isSet(option)) {
                std::fprintf(stderr, "versionservice: --%s belongs in the configuration file "
                                     "with --config\n", option);
                return 2;
            }
        }
        QString error;
        if (!loadServiceConfig(configPath, &config, &error)) {
            std::fprintf(stderr, "versionservice: %s: %s\n", qPrintable(configPath),
                         qPrintable(error));
            return 2;
        }
    } else {
        // A string that is not an address gives a null QHostAddress. toUShort fails on text or on
        // values above 65535, so "70000" leaves portOk false, and either case exits with 2.
        const QHostAddress address(parser.value("address"));
        bool portOk = false, bannerPortOk = false;
        config.addresses = { address };
        config.versionPort = parser.value("version-port").toUShort(&portOk);
        config.bannerPort = parser.value("banner-port").toUShort(&bannerPortOk);
        if (address.isNull() || !portOk || !bannerPortOk) {
            std::fprintf(stderr, "invalid address or port\n");
            return 2;
        }
        // An answer that is not given is empty but still enabled unless no-NAME is set, since
        // value() of an unset option with no default is empty.
        if (!answerFrom(parser, "versions", &config.versions, &config.answerVersions)
            || !answerFrom(parser, "news", &config.news, &config.answerNews)
            || !answerFrom(parser, "banner", &config.banner, &config.answerBanner))
            return 2;
        // The reference service answers every query, with no rate limits.
        config.limiting = false;
    }

    // The pair must exist before the notifier below is built on it; a signal that arrives before
    // app.exec waits as a byte in the pair and is handled once the loop runs.
    if (!catchSignals()) {
        std::perror("versionservice: cannot catch signals");
        return 1;
    }
    UpdateService service;
    service.setLogQueries(parser.isSet("log-queries"));
    QString error;
    // A failure here is the bind failure that the description gives exit code 3.
    if (!service.apply(config, &error)) {
        std::fprintf(stderr, "cannot bind: %s\n", qPrintable(error));
        return 3;
    }

    QSocketNotifier signalNotifier(signalFds[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&]() {
        char number = 0;
        // Reads every queued byte in one activation; on the non-blocking pair, read returns -1
        // once the pair is empty, which ends the loop.
        while (::read(signalFds[0], &number, 1) == 1) {
            // Only three signals are caught, so any byte other than SIGHUP is SIGTERM or SIGINT;
            // the counters are logged before quitting, and any bytes still queued are left unread.
            if (number != SIGHUP) {
                std::fprintf(stderr, "stopping on %s\n", number == SIGTERM ? "SIGTERM" : "SIGINT");
                service.logCounters();
                app.quit();
                return;
            }
            // The reference service has no configuration path, so there is nothing to reload.
            if (configPath.isEmpty()) {
                std::fprintf(stderr, "SIGHUP ignored: no configuration file to read again\n");
                continue;
            }
            ServiceConfig reloaded;
            // The new configuration goes into a fresh object and is applied only if it loads; the
            // captured outer error string carries the reason for either failure.
            if (!loadServiceConfig(configPath, &reloaded, &error)
                || !service.apply(reloaded, &error)) {
                std::fprintf(stderr, "reload failed, the running configuration stays: %s: %s\n",
                             qPrintable(configPath), qPrintable(error));
            } else {
                std::fprintf(stderr, "reloaded %s\n", qPrintable(configPath));
            }
            std::fflush(stderr);
        }
    });
    // Runs until the signal handler lambda calls app.quit, which makes the exit code 0.
    return app.exec();
}
