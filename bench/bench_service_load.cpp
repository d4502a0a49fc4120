// Load benchmark of tessaly-service on loopback: sign-in, listing and adding entries with many
// concurrent keep-alive clients, then the delay from a change to its live event at many open
// sessions of one vault. Starts the service itself with a fresh data folder and transport key.
// Build both in Release and run by hand:  bench_service_load --help
#include "service_load/bench_database.h"
#include "service_load/figures.h"
#include "service_load/sealing_floor.h"
#include "service_load/service_process.h"
#include "service_load/wire.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unordered_map>
#include <vector>

#ifndef TESSALY_SERVICE_PATH
// Used only when the build does not define the path; --service replaces either value at run time.
#define TESSALY_SERVICE_PATH "tessaly-service"
#endif

namespace {

using namespace tessaly::bench;
namespace net = boost::asio;
namespace http = boost::beast::http;
using tessaly::protocol::Bytes;

// ---- options ----------------------------------------------------------------------------------

struct Options {
    std::string service = TESSALY_SERVICE_PATH;
    // Empty means the service is started directly; otherwise these words go before it as the
    // command and its arguments.
    std::vector<std::string> wrapper;
    std::size_t clients = 64;
    std::size_t vaults = 100;
    std::size_t entries = 100;
    std::size_t logins = 192;
    std::size_t listings = 2000;
    std::size_t baselineListings = 50;
    std::size_t adds = 2000;
    std::size_t sessions = 1000;
    std::size_t instances = 1;
    std::size_t events = 200;
    std::size_t pacedListings = 0;
    // Must be above zero, because phaseClient reads a rate of 0 as a closed loop and
    // reportCapacity never sees this value.
    double listingRate = 10.0;
    double capacitySeconds = 4.0;
    std::size_t floorRounds = 20;
    std::string database = "sqlite";
    // Used as a divisor when listings are chosen for opening, so parseOptions refuses 0.
    std::size_t openEvery = 20;
    bool keep = false;
};

// The defaults in brackets are plain text, not taken from Options, so a changed default has to be
// changed here as well.
const char* usageText = R"(usage: bench_service_load [options]

Starts tessaly-service on 127.0.0.1 (a free port) with a fresh data folder and transport key,
on SQLite or PostgreSQL (--database), fills it, and measures:
  sign-in   concurrent POST auth/login of one account (bounded by the password hash)
  listing   concurrent GET vaults of an account with --vaults vaults of --entries entries,
            once with a single client as a baseline, then with --clients clients
  floor     the service's CPU per listing beside the CPU this program's thread takes to seal
            the same answer's bytes alone (AES-256-GCM and Base64), in the same run
  capacity  the highest rate of listings, sent on a schedule by --clients clients, whose p99
            stays within 50 ms (a search of paced runs of --capacity-seconds each), then the
            p99 at half that rate
  add       concurrent POST vaults/<id>/add
  live      --sessions live channel sessions of one vault; --events entries added one at a
            time by another session; the delay from each send to each session's event.
            With --instances 2 the channels are held by a second instance on the same
            PostgreSQL database and the changes go through the first, so each event
            reaches them through the database's notifications

Options (defaults in brackets):
  --service PATH         the service program [the one built with this benchmark]
  --database WHERE       sqlite [default]; throwaway: a PostgreSQL cluster of this run's own
                         (initdb in a temporary folder, durability off, as the tests use);
                         or postgresql://USER@HOST:PORT/DB, an empty database (a password
                         comes from PGPASSWORD)
  --wrap "CMD ARGS"      run the service under CMD, e.g. "valgrind --tool=callgrind"; with
                         --instances 2, the instance that holds the live channels
  --clients N            concurrent keep-alive clients [64]
  --vaults N             vaults of the listing account [100]
  --entries N            entries per vault [100]
  --logins N             sign-in requests [192]
  --listings N           listing requests [2000]
  --baseline N           listing requests of the single-client baseline [50]; 0: none
  --paced N              listing requests sent on a schedule by the same clients [0];
                         0: none. Closed-loop clients queue behind each other, so their
                         latency is clients / throughput; a schedule below the service's
                         capacity shows the latency a listing takes when it is not queued
  --listing-rate R       the schedule's requests per second [10]
  --capacity-seconds S   length of each paced run of the capacity search [4]; 0: no search
  --floor-rounds N       sealings of the listing answer timed for the floor [20]
  --adds N               entry additions [2000]
  --sessions N           live sessions [1000]
  --events N             live changes [200]
  --instances N          1, or 2: a second instance holds the live sessions; needs
                         --database throwaway or postgresql://... [1]
  --open-every K         open (decrypt, parse and count the vaults and entries of) every
                         K-th listing answer and the last [20]; the status of every answer
                         is checked. Opening a listing costs the benchmark about as much CPU
                         as making it costs the service, which shares the two cores; it is
                         done on a thread of its own, so it holds up no other answer
  --keep                 keep the temporary folder (data, key, access log)
  --help                 this text

Exit status: 0 when every request and check succeeded, 1 otherwise, 2 for bad options.
The targets are printed beside the figures; missing one does not change the exit status.
)";

// Accepts a text only when all of it is one unsigned decimal number: "64" passes, while "64x",
// "-1" and the empty text fail, as does a number too large for size_t. On failure out keeps its
// old value.
bool parseCount(std::string_view text, std::size_t& out) {
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return false;
    out = value;
    return true;
}

// Walks the arguments once, writing into a local Options, and checks the combinations after the
// loop so that the order of options does not matter. A repeated option overrides the earlier one,
// except --wrap, whose words add up. After a message it returns nullopt, which main turns into
// exit status 2; --help ends the program right here.
std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    // Maps each plain count option to the field it fills, so a new one needs just a row here. The
    // pointers lead into the local options and are not used after it is returned.
    const std::vector<std::pair<std::string_view, std::size_t*>> counts{
        {"--clients", &options.clients},    {"--vaults", &options.vaults},
        {"--entries", &options.entries},    {"--logins", &options.logins},
        {"--listings", &options.listings},  {"--baseline", &options.baselineListings},
        {"--adds", &options.adds},          {"--sessions", &options.sessions},
        {"--events", &options.events},      {"--open-every", &options.openEvery},
        {"--paced", &options.pacedListings}, {"--floor-rounds", &options.floorRounds},
        {"--instances", &options.instances}};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--help") {
            std::cout << usageText;
            std::exit(0);
        }
        if (arg == "--keep") {
            options.keep = true;
            continue;
        }
        // Only --help and --keep stand alone; whatever gets this far takes the next argument as
        // its value.
        if (i + 1 >= args.size()) {
            std::cerr << "bench_service_load: " << arg << " needs a value (see --help)\n";
            return std::nullopt;
        }
        // Steps over the value too, so the loop does not read it as an option, even when it begins
        // with dashes.
        const std::string_view value = args[++i];
        if (arg == "--service") {
            options.service = std::string(value);
        } else if (arg == "--database") {
            options.database = std::string(value);
        } else if (arg == "--listing-rate" || arg == "--capacity-seconds") {
            char* end = nullptr;
            // strtod needs a terminated string, which a string_view does not promise, hence the
            // copy.
            const std::string text(value);
            double& number = arg == "--listing-rate" ? options.listingRate : options.capacitySeconds;
            number = std::strtod(text.c_str(), &end);
            // Refuses text without a number, trailing characters such as "4s", and negative
            // values; the negated comparison also catches NaN, which compares false with
            // everything. Zero is allowed for --capacity-seconds, where it turns the search off.
            if (end == text.c_str() || *end != '\0' || !(number >= 0) || (arg == "--listing-rate" && number == 0)) {
                std::cerr << "bench_service_load: bad option " << arg << " " << value << " (see --help)\n";
                return std::nullopt;
            }
        } else if (arg == "--wrap") {
            // Splits at white space only. Quotes inside the value are ordinary characters, so one
            // argument of the wrapper cannot contain a space.
            std::istringstream words{std::string(value)};
            for (std::string word; words >> word;)
                options.wrapper.push_back(word);
        } else {
            const auto it =
                std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == arg; });
            if (it == counts.end() || !parseCount(value, *it->second)) {
                std::cerr << "bench_service_load: bad option " << arg << " " << value << " (see --help)\n";
                return std::nullopt;
            }
        }
    }
    // Without clients a phase would start no coroutine and end with no request sent and no failure
    // counted; the other two are divisors when requests are planned.
    if (options.clients == 0 || options.vaults == 0 || options.openEvery == 0) {
        std::cerr << "bench_service_load: --clients, --vaults and --open-every must be at least 1\n";
        return std::nullopt;
    }
    // Two instances have to share one database, which the SQLite setting does not offer. Any other
    // text is left for BenchDatabase to interpret.
    if (options.instances != 1 && (options.instances != 2 || options.database == "sqlite")) {
        std::cerr << "bench_service_load: --instances is 1, or 2 on a PostgreSQL --database\n";
        return std::nullopt;
    }
    return options;
}

// ---- figures ----------------------------------------------------------------------------------

double benchCpuSeconds() {
    // RUSAGE_SELF covers all threads of this process, so the answer checker's work is included,
    // while the service, a process of its own, is not. User and system time are added: 2 s and
    // 500000 us give 2.5 s.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Ids come from the service's answers and go into request paths, so they are encoded as one path
// segment first.
std::string segment(const std::string& id) {
    return tessaly::protocol::percentEncodeSegment(id);
}

// ---- concurrent request phases ----------------------------------------------------------------

struct RequestSpec {
    http::verb verb = http::verb::get;
    std::string target;
    std::optional<Json> body;
    // Empty for registering and signing in, which happen before there is a token.
    std::string token;
    // The one status that counts as success; any other, even another 2xx, is recorded as a
    // failure.
    int expected = 200;
    bool open = true; // open the answer and pass it to the check
};

// One batch of requests and how to judge it. The code below fills it by position in braces, so a
// new field belongs at the end. make runs on the thread of the io_context, but check runs on the
// AnswerChecker's thread; runPhase joins that thread before it returns, so what check has written
// can be read afterwards.
struct Phase {
    std::string name;
    std::size_t clients = 1;
    std::size_t total = 0;
    // Called once for each index from 0 to total - 1, just before that request is due or sent.
    std::function<RequestSpec(std::size_t index)> make;
    // Looks at an opened success answer; false counts as a failure.
    std::function<bool(std::size_t index, const Json& answer)> check;
    // Left empty by the setup steps, which skips reading the log.
    std::string loggedMethod; // the method to pick from the access log
    // Requests per second, sent on schedule whatever the answers take; 0: each client sends its
    // next request as soon as it has the previous answer.
    double rate = 0.0;
};

// latenciesMs holds only answers that came with the expected status, so rates and percentiles
// leave failed requests out. An answer whose content is later refused by the check keeps its
// latency and also counts as a failure.
struct PhaseResult {
    std::vector<double> latenciesMs;
    std::size_t failures = 0;
    std::string firstFailure;
    double seconds = 0.0;
    double serviceCpu = 0.0;
    double serviceSystemCpu = 0.0; // the kernel's part of serviceCpu
    double benchCpu = 0.0;
    // Durations the service itself logged for the phase, without the client's side of the
    // exchange.
    std::vector<double> loggedMs;
};

// Opens and checks answers on a thread of its own. Opening a listing takes tens of milliseconds;
// done on the clients' thread it would hold up every other client's answer, and its clock, meanwhile.
class AnswerChecker {
public:
    // The thread begins at once and uses the other members, which is possible because m_thread is
    // declared last and therefore initialised last. The phase and the key are held by reference
    // and must outlive this object.
    AnswerChecker(const Phase& phase, const Bytes& key)
        : m_phase(phase), m_key(key), m_thread([this] { run(); }) {}
    // Joins even when runPhase is left by an exception; destroying a thread that is still joinable
    // would end the program.
    ~AnswerChecker() { finish(); }
    AnswerChecker(const AnswerChecker&) = delete;
    AnswerChecker& operator=(const AnswerChecker&) = delete;

    // Called from the clients' thread. The lock is held only for the push, so a client does not
    // wait while an answer is being decrypted. The queue has no limit: bodies pile up in memory if
    // answers come faster than they are opened.
    void check(std::size_t index, std::string target, std::string body) {
        {
            const std::lock_guard lock(m_mutex);
            m_queue.push_back(Item{index, std::move(target), std::move(body)});
        }
        m_wake.notify_one();
    }

    // Waits for every answer handed over to be checked; then the failures are final.
    void finish() {
        {
            const std::lock_guard lock(m_mutex);
            m_done = true;
        }
        // The checker may be asleep on an empty queue, so it has to be woken to see m_done.
        m_wake.notify_one();
        // Makes a second call harmless: runPhase calls finish() itself, and the destructor calls
        // it again.
        if (m_thread.joinable())
            m_thread.join();
    }
    std::size_t failures() const { return m_failures; }
    const std::string& firstFailure() const { return m_firstFailure; }

private:
    struct Item {
        std::size_t index;
        std::string target;
        std::string body;
    };

    // Takes one item at a time until finish() has been called and the queue has run dry, so
    // answers still waiting at that moment are checked too.
    void run() {
        while (true) {
            // Lives outside the locked block so that opening and checking run without the mutex.
            Item item;
            {
                std::unique_lock lock(m_mutex);
                // Testing the condition covers a notification sent before the wait began, as well
                // as spurious wake-ups.
                m_wake.wait(lock, [this] { return m_done || !m_queue.empty(); });
                // Once the wait is over, an empty queue can only mean m_done; m_done with items
                // left goes on working.
                if (m_queue.empty())
                    return;
                item = std::move(m_queue.front());
                m_queue.pop_front();
            }
            try {
                // Throws when the body does not open, which the handler below turns into a failure
                // of that request.
                const Json answer = openAnswer(m_key, item.body);
                if (m_phase.check && !m_phase.check(item.index, answer))
                    fail(item.target + ": unexpected answer");
            } catch (const std::exception& e) {
                // Also catches what the check itself throws, such as a JSON type error. An
                // exception leaving the thread function would end the program.
                fail(item.target + ": " + e.what());
            }
        }
    }
    void fail(std::string what) {
        // Counts each failure but keeps only the first message, enough to name a cause without
        // flooding the output.
        if (m_failures++ == 0)
            m_firstFailure = std::move(what);
    }

    const Phase& m_phase;
    const Bytes& m_key;
    // Guards m_queue and m_done, the two members both threads change.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Item> m_queue;
    bool m_done = false;
    std::size_t m_failures = 0; // written by the checking thread only, read after finish()
    std::string m_firstFailure;
    // Has to stay the last member: the thread uses the members above, and they must be constructed
    // before it starts.
    std::thread m_thread;
};

// State shared by all client coroutines of one phase. It needs no lock because runPhase runs the
// io_context on a single thread, so coroutines switch only at a co_await.
struct PhaseRun {
    const Phase& phase;
    const WireSettings& wire;
    PhaseResult& result;
    AnswerChecker& checker;
    // Zero point of the schedule when the phase has a rate.
    Clock::time_point start = Clock::now();
    // The next index to hand out. Clients draw from this one counter rather than owning fixed
    // shares, so a slow answer delays only the client waiting for it.
    std::size_t next = 0;

    void fail(std::string what) {
        if (result.failures++ == 0)
            result.firstFailure = std::move(what);
    }
};

// One client with its own HttpClient, sending one request after another until the indexes run out.
// A failed request is recorded and the loop goes on with the next index; nothing is retried. run
// is a reference into runPhase's frame, which stays alive because runPhase blocks in io.run()
// until every client has ended.
net::awaitable<void> phaseClient(PhaseRun& run) {
    HttpClient client(co_await net::this_coro::executor, run.wire);
    while (run.next < run.phase.total) {
        // There is no co_await between the loop's test and this increment, so no two clients get
        // the same index.
        const std::size_t index = run.next++;
        RequestSpec planned = run.phase.make(index);
        std::optional<Clock::time_point> due;
        if (run.phase.rate > 0) {
            // Each index has a fixed due time from the start: at a rate of 10 per second, index 25
            // is due at 2.5 s. Slow answers do not shift the later ones.
            due = run.start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(static_cast<double>(index) / run.phase.rate));
            // A client that comes late skips the wait and sends at once.
            if (Clock::now() < *due) {
                net::steady_timer timer(co_await net::this_coro::executor, *due);
                co_await timer.async_wait(net::use_awaitable);
            }
        }
        try {
            // The body is moved away, while the target is kept for the failure messages and the
            // checker. On a schedule, a request due at 2.50 s, sent at 2.70 s and answered in 30
            // ms counts as 230 ms.
            Reply reply =
                co_await client.send(planned.verb, planned.target, std::move(planned.body), planned.token);
            // On a schedule a request that had to wait for a free client has waited for the
            // service too: count from when it was due.
            if (due && reply.sent > *due)
                reply.latency += reply.sent - *due;
            if (reply.status != planned.expected) {
                std::string message;
                // An error answer is opened only for its message. The inner try keeps the status
                // in the report when that body cannot be opened.
                try {
                    const Json answer = openAnswer(run.wire.key, reply.body);
                    message = answer.value("message", std::string());
                } catch (const std::exception&) {
                    message = "(answer does not open)";
                }
                run.fail(planned.target + ": status " + std::to_string(reply.status) + " " + message);
                continue;
            }
            run.result.latenciesMs.push_back(toMs(reply.latency));
            // An opened body moves on to the checker's thread, and the others go back to the
            // client through recycle.
            if (planned.open)
                run.checker.check(index, planned.target, std::move(reply.body));
            else
                client.recycle(std::move(reply.body));
        } catch (const std::exception& e) {
            run.fail(planned.target + ": " + e.what());
        }
    }
}

// Runs one phase to its end and blocks meanwhile. The CPU and log readings are taken before the
// clients start and again after they end, so the result holds differences for this phase alone.
// The service should have no other work during that time, since its CPU cannot be told apart by
// request.
PhaseResult runPhase(net::io_context& io, const WireSettings& wire, ServiceProcess& service,
                     const Phase& phase) {
    PhaseResult result;
    // Keeps the vector from growing, and copying, while requests are being timed.
    result.latenciesMs.reserve(phase.total);
    AnswerChecker checker(phase, wire.key);
    PhaseRun run{phase, wire, result, checker, Clock::now()};
    double serviceSystemCpu = 0.0;
    const double serviceCpu = service.cpuSeconds(&serviceSystemCpu);
    const double benchCpu = benchCpuSeconds();
    // Only log entries written after this position are read, which leaves out the setup and the
    // earlier phases.
    const auto logFrom = service.accessLogSize();
    const auto started = Clock::now();
    // No more clients than requests: 64 clients with 2 requests start 2 coroutines, as the others
    // would find nothing to do. Nothing is sent until io.run() below.
    for (std::size_t i = 0; i < std::min(phase.clients, phase.total); ++i)
        net::co_spawn(io, phaseClient(run), net::detached);
    // Returns when the last client coroutine has ended, as no work is left then.
    io.run();
    // An io_context that ran out of work stays stopped; without this the next phase's run() would
    // return at once.
    io.restart();
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // Checking what is still queued is not the service's time, but its CPU counts as the bench's.
    checker.finish();
    // Must come after finish(), because the checker's counters are read without a lock.
    result.failures += checker.failures();
    // A failed request is named before a wrong answer; the checker's message is used only when the
    // clients had none.
    if (result.firstFailure.empty())
        result.firstFailure = checker.firstFailure();
    double systemAfter = 0.0;
    // Covers user and kernel time; serviceSystemCpu below is a part of it, not an addition.
    result.serviceCpu = service.cpuSeconds(&systemAfter) - serviceCpu;
    result.serviceSystemCpu = systemAfter - serviceSystemCpu;
    result.benchCpu = benchCpuSeconds() - benchCpu;
    // The service logs a request once its answer is written, a moment after the client has it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!phase.loggedMethod.empty())
        result.loggedMs = service.loggedDurations(logFrom, service.accessLogSize(), phase.loggedMethod);
    return result;
}

void printPhase(const Phase& phase, PhaseResult& result) {
    // Counts good answers only: 2000 of them in 4 s give 500.0 per second, however many others
    // failed.
    const double rps =
        result.seconds > 0 ? static_cast<double>(result.latenciesMs.size()) / result.seconds : 0.0;
    const double p50 = percentile(result.latenciesMs, 50);
    const double p99 = percentile(result.latenciesMs, 99);
    // Stays empty in a closed loop, so the same format line serves both kinds of phase.
    char offered[48] = "";
    if (phase.rate > 0)
        std::snprintf(offered, sizeof offered, "  offered %.1f/s", phase.rate);
    std::printf("%-8s clients %zu  requests %zu%s  rps %.1f  p50 %.1f ms  p99 %.1f ms\n", phase.name.c_str(),
                std::min(phase.clients, phase.total), phase.total, offered, rps, p50, p99);
    // Cores are CPU time over wall time: 6 s of CPU within 4 s of wall time is 1.50 cores.
    std::printf("         wall %.2f s  service cpu %.2f s (%.2f cores)  bench cpu %.2f s", result.seconds,
                result.serviceCpu, result.seconds > 0 ? result.serviceCpu / result.seconds : 0.0,
                result.benchCpu);
    if (!result.loggedMs.empty()) {
        const double lp50 = percentile(result.loggedMs, 50);
        const double lp99 = percentile(result.loggedMs, 99);
        std::printf("  service-logged p50 %.1f ms  p99 %.1f ms", lp50, lp99);
    }
    std::printf("\n");
    if (result.failures != 0)
        std::printf("         FAILURES %zu, first: %s\n", result.failures, result.firstFailure.c_str());
    // Shows each phase's figures as they are ready, even when the output goes to a file or a pipe.
    std::fflush(stdout);
}

// ---- live channel -----------------------------------------------------------------------------

struct LiveRun {
    // Settings for the client that makes the changes; the sessions are built with the channel
    // side's own settings.
    const WireSettings& wire;
    std::vector<std::unique_ptr<LiveSession>> sessions;
    std::size_t opened = 0;
    std::size_t openFailures = 0;
    std::string firstOpenFailure;
    // Total over all sessions and all changes so far, never reset between changes.
    std::size_t framesAfterSync = 0;
    // The total at which the current change has reached every session: with 1000 sessions and none
    // lost, 3000 during the third change.
    std::size_t framesWanted = 0;
    // Null until driveChanges has started, which is why readSession tests it before cancelling.
    std::unique_ptr<net::steady_timer> waiter;
    // Per change: when it was sent and the id the service gave the new entry.
    std::vector<Clock::time_point> sent;
    // An empty id marks a change that failed; the evaluation leaves such changes out of the lost
    // count.
    std::vector<std::string> ids;
    std::vector<double> answerMs;
    std::size_t changeFailures = 0;
    std::string firstChangeFailure;
    std::size_t slowRounds = 0; // rounds whose events had not all arrived within the wait
};

// Opens one channel and counts the outcome; a failure is recorded rather than thrown, so the other
// sessions go on. The strings are taken by value because the coroutine runs after the caller's
// loop has moved on.
net::awaitable<void> openSession(LiveRun& run, std::size_t index, std::string vaultId, std::string token) {
    try {
        co_await run.sessions[index]->open(std::move(vaultId), std::move(token));
        ++run.opened;
    } catch (const std::exception& e) {
        if (run.openFailures++ == 0)
            run.firstOpenFailure = e.what();
    }
}

// Reads one session to its end and wakes driveChanges once the last awaited frame is in. Frames
// are only counted here and opened after the run, so decrypting them does not distort the delays.
net::awaitable<void> readSession(LiveRun& run, std::size_t index) {
    co_await run.sessions[index]->readAll([&run] {
        if (++run.framesAfterSync >= run.framesWanted && run.waiter)
            run.waiter->cancel();
    });
}

// Sends the changes one by one, works together with readSession through the two frame counters and
// the timer, and finally closes the sessions. All of it runs on one thread, so the counters can
// change only while this coroutine is suspended.
net::awaitable<void> driveChanges(LiveRun& run, std::string vaultId, std::string token, std::size_t events) {
    auto executor = co_await net::this_coro::executor;
    HttpClient client(executor, run.wire);
    run.waiter = std::make_unique<net::steady_timer>(executor);
    for (std::size_t k = 0; k < events; ++k) {
        Json body = Json::object();
        body["name"] = "live " + std::to_string(k);
        body["username"] = "live" + std::to_string(k) + "@example.test";
        body["password"] = randomHex(8);
        body["url"] = "https://live.example.test/" + std::to_string(k);
        body["notes"] = "%remove%";
        // Raised before the request goes out, since events may reach the sessions before this
        // client has its answer. A failed change raises it too, so its round waits out the 2 s and
        // counts as slow.
        run.framesWanted += run.sessions.size();
        try {
            const Reply reply = co_await client.send(http::verb::post, "/vaults/" + segment(vaultId) + "/add",
                                                     std::move(body), token);
            // Filled in only now, possibly after the first events arrived; that does no harm
            // because delays are worked out after the run.
            run.sent[k] = reply.sent;
            run.answerMs.push_back(toMs(reply.latency));
            const Json answer = openAnswer(run.wire.key, reply.body);
            if (reply.status != 201 || !answer.contains("id"))
                throw std::runtime_error("status " + std::to_string(reply.status));
            // This id is what later ties an event back to change k.
            run.ids[k] = answer["id"].get<std::string>();
        } catch (const std::exception& e) {
            if (run.changeFailures++ == 0)
                run.firstChangeFailure = e.what();
        }
        // One change at a time: the next goes out once every session has this one (or 2 s passed).
        if (run.framesAfterSync < run.framesWanted) {
            // Nothing suspends between the test above and the wait below, so the last frame cannot
            // slip in between and cancel a timer nobody is waiting on yet.
            run.waiter->expires_after(std::chrono::seconds(2));
            boost::system::error_code ec;
            // Being cancelled is the normal way to wake up and arrives as an error code, so it
            // must not throw. The code itself is not looked at; the counters tell whether all
            // frames came.
            co_await run.waiter->async_wait(net::redirect_error(net::use_awaitable, ec));
            if (run.framesAfterSync < run.framesWanted) {
                ++run.slowRounds;
                // With 1000 sessions and 998 frames after the first change, the target falls from
                // 1000 to 998, and the second change then waits for 1998 instead of 2000.
                run.framesWanted = run.framesAfterSync; // count what is missing as lost, not later
            }
        }
    }
    // Late or duplicated frames would show up now.
    run.waiter->expires_after(std::chrono::milliseconds(500));
    boost::system::error_code ec;
    // The largest possible target, so no frame can cut this last wait short.
    run.framesWanted = static_cast<std::size_t>(-1);
    co_await run.waiter->async_wait(net::redirect_error(net::use_awaitable, ec));
    // Ends the channels so that the readers can finish and io.run() in runLive returns.
    for (auto& session : run.sessions)
        session->close();
}

// The service lets one sign-in hold this many live channels, as many as an app could want.
constexpr std::size_t channelsPerSignIn = 8;

// The sign-ins behind the live part. Session i uses sessionTokens[i / channelsPerSignIn], so
// session 17 uses the token at index 2.
struct LiveAccount {
    std::string vaultId;
    std::vector<std::string> sessionTokens; // the measured sessions, channelsPerSignIn to a token
    // Has to differ from every session token, because a session under the changing token would get
    // no event and its deliveries would count as lost.
    std::string changeToken;                // the other session that makes the changes
};

// Where the live channels are held: the service the changes go to, or a second instance.
struct ChannelSide {
    const WireSettings& wire;
    ServiceProcess& service;
    // Selects the wording of the report and the target: 50 ms through a second instance, 10 ms on
    // the same one.
    bool otherInstance = false;
};

// Returns false when a delivery was lost, duplicated or out of order, or something failed.
bool runLive(net::io_context& io, const WireSettings& wire, ServiceProcess& service, const ChannelSide& channels,
             const Options& options, const LiveAccount& account) {
    // The work goes in three passes: open all sessions, run the changes while the sessions read,
    // then open the collected frames and count. The values are given by position and have to
    // follow the field order of LiveRun.
    LiveRun run{wire, {}, 0, 0, {}, 0, 0, nullptr, {}, {}, {}, 0, {}, 0};
    for (std::size_t i = 0; i < options.sessions; ++i)
        run.sessions.push_back(std::make_unique<LiveSession>(io.get_executor(), channels.wire));
    // 1000 sessions need tokens 0 to 124, so the caller must have signed in often enough for the
    // last index.
    for (std::size_t i = 0; i < options.sessions; ++i)
        net::co_spawn(io, openSession(run, i, account.vaultId, account.sessionTokens[i / channelsPerSignIn]),
                      net::detached);
    // Comes back once each session has opened or failed, so no change is sent while a channel is
    // still opening.
    io.run();
    io.restart();

    std::size_t badSync = 0;
    // The frame already held after opening should be the sync event. A session holding none is
    // passed over here; failed openings have their own counter.
    for (auto& session : run.sessions) {
        if (session->frames().empty())
            continue;
        try {
            const Json event = openAnswer(wire.key, session->frames().front().text);
            if (event.value("event", std::string()) != "sync")
                ++badSync;
        } catch (const std::exception&) {
            ++badSync;
        }
        // Drops the sync frame so that the evaluation below meets only frames that followed it.
        session->frames().clear();
    }

    // Sized beforehand because driveChanges writes by index, and a failed change must leave its
    // slot in place.
    run.sent.resize(options.events);
    run.ids.resize(options.events);
    for (std::size_t i = 0; i < options.sessions; ++i) {
        // Unless every session opened, neither readers nor changes are started. The run below then
        // has nothing to do, no delivery is recorded, and the open failures make the result false.
        if (run.opened == options.sessions)
            net::co_spawn(io, readSession(run, i), net::detached);
    }
    if (run.opened == options.sessions)
        net::co_spawn(io, driveChanges(run, account.vaultId, account.changeToken, options.events),
                      net::detached);
    const double serviceCpu = service.cpuSeconds();
    double channelSystemCpu = 0.0;
    // Without a second instance this is the same process as service, and both readings describe
    // the same CPU time.
    const double channelCpu = channels.service.cpuSeconds(&channelSystemCpu);
    const double benchCpu = benchCpuSeconds();
    io.run();
    io.restart();
    // Per change, including the 500 ms wait for stragglers at the end (idle).
    const double changes = static_cast<double>(std::max<std::size_t>(1, options.events));
    // In milliseconds: 2 s of CPU over 200 changes is 10 ms per change.
    const double serviceCpuPerChange = (service.cpuSeconds() - serviceCpu) * 1000.0 / changes;
    double channelSystemCpuAfter = 0.0;
    const double channelCpuPerChange = (channels.service.cpuSeconds(&channelSystemCpuAfter) - channelCpu) * 1000.0 / changes;
    const double channelSystemCpuPerChange = (channelSystemCpuAfter - channelSystemCpu) * 1000.0 / changes;
    const double benchCpuPerChange = (benchCpuSeconds() - benchCpu) * 1000.0 / changes;

    // Open every frame now that nothing is timed any more.
    std::unordered_map<std::string, std::size_t> changeOf;
    // Leads from entry id to change number. Failed changes have no id and are left out, so an
    // event for one of them would count as unexpected.
    for (std::size_t k = 0; k < run.ids.size(); ++k) {
        if (!run.ids[k].empty())
            changeOf.emplace(run.ids[k], k);
    }
    std::vector<double> delays;
    delays.reserve(options.sessions * options.events);
    // Per change, its first and its last delivery: how long the fan-out to every session takes.
    std::vector<double> firstMs(options.events, -1.0);
    // In both vectors -1 marks a change without any delivery; those are removed before the
    // percentiles.
    std::vector<double> lastMs(options.events, -1.0);
    std::size_t lost = 0;
    std::size_t duplicated = 0;
    std::size_t reordered = 0;
    std::size_t unexpected = 0;
    for (auto& session : run.sessions) {
        // Kept per session, as each session should see each change exactly once.
        std::vector<int> seen(options.events, 0);
        std::size_t last = 0;
        bool any = false;
        for (const Frame& frame : session->frames()) {
            try {
                const Json event = openAnswer(wire.key, frame.text);
                // Only an entry-add event whose id belongs to one of the changes is accepted; any
                // other kind of frame or an unknown id counts as unexpected.
                const auto found =
                    event.value("event", std::string()) == "entry-add" && event.contains("data")
                        ? changeOf.find(event["data"].value("id", std::string()))
                        : changeOf.end();
                if (found == changeOf.end()) {
                    ++unexpected;
                    continue;
                }
                const std::size_t k = found->second;
                // The first copy counts as the delivery. Repeats are only counted, so they add no
                // delay and do not affect the order check.
                if (++seen[k] > 1) {
                    ++duplicated;
                    continue;
                }
                // Compares with the delivery just before it: the order 0, 2, 1, 3 counts one
                // reordering, for 1 after 2, and none for 3 after 1.
                if (any && k < last)
                    ++reordered;
                last = k;
                any = true;
                // Both times are read in this process from the same clock, so the delay needs no
                // correction even when a second instance delivers the event. It starts at the
                // sending of the request, not at its answer.
                const double delay = toMs(frame.received - run.sent[k]);
                delays.push_back(delay);
                // The first delivery replaces the -1, and later ones can only lower the value.
                firstMs[k] = firstMs[k] < 0 ? delay : std::min(firstMs[k], delay);
                lastMs[k] = std::max(lastMs[k], delay);
            } catch (const std::exception&) {
                ++unexpected;
            }
        }
        for (std::size_t k = 0; k < options.events; ++k) {
            // Only changes that got an id can be lost; a failed change is reported once instead of
            // as a loss at every session.
            if (seen[k] == 0 && !run.ids[k].empty())
                ++lost;
        }
    }

    const std::size_t deliveries = delays.size();
    const double p50 = percentile(delays, 50);
    const double p99 = percentile(delays, 99);
    // Takes the last element as the largest, so it relies on the percentile calls above having
    // left the delays in ascending order.
    const double max = delays.empty() ? 0.0 : delays.back();
    std::printf("live     sessions %zu  events %zu  deliveries %zu  p50 %.2f ms  p99 %.2f ms  lost %zu  "
                "duplicated %zu  reordered %zu\n",
                run.opened, options.events, deliveries, p50, p99, lost, duplicated, reordered);
    std::erase_if(firstMs, [](double d) { return d < 0; });
    std::erase_if(lastMs, [](double d) { return d < 0; });
    std::printf("         max %.2f ms  first delivery p50 %.2f ms  last delivery p50 %.2f ms  p99 %.2f ms\n",
                max, percentile(firstMs, 50), percentile(lastMs, 50), percentile(lastMs, 99));
    std::printf("         change answer p50 %.2f ms  p99 %.2f ms  rounds over 2 s %zu\n",
                percentile(run.answerMs, 50), percentile(run.answerMs, 99), run.slowRounds);
    // What one delivery costs the instance that holds the channels (the change itself included,
    // when that is the same instance), and what reading it costs this program.
    const double perSession = 1000.0 / static_cast<double>(std::max<std::size_t>(1, run.opened));
    std::printf("         cpu per change: %s%.2f ms (%.2f ms kernel) = %.1f us per delivery; bench %.2f ms = "
                "%.1f us per delivery\n",
                channels.otherInstance ? "channels' instance " : "service ", channelCpuPerChange,
                channelSystemCpuPerChange, channelCpuPerChange * perSession, benchCpuPerChange,
                benchCpuPerChange * perSession);
    if (channels.otherInstance)
        std::printf("         cpu per change: changes' instance %.2f ms\n", serviceCpuPerChange);
    // Speed plays no part in the result: a missed latency target is printed below but leaves ok as
    // it is.
    bool ok = lost == 0 && duplicated == 0 && reordered == 0;
    if (run.openFailures != 0 || badSync != 0 || unexpected != 0 || run.changeFailures != 0) {
        std::printf(
            "         FAILURES: sessions not opened %zu (%s), first frame not sync %zu, unexpected frames "
            "%zu, failed changes %zu (%s)\n",
            run.openFailures, run.firstOpenFailure.c_str(), badSync, unexpected, run.changeFailures,
            run.firstChangeFailure.c_str());
        ok = false;
    }
    const double bound = channels.otherInstance ? 50.0 : 10.0;
    // A run with fewer than 1000 open sessions prints MISSED even with a low p99, since the target
    // is set for that number.
    std::printf("target   %s p99 <= %.0f ms at 1000 sessions: %s (p99 %.2f ms at %zu sessions)\n",
                channels.otherInstance ? "change through one instance to event on the other's channels"
                                       : "change-to-event",
                bound, p99 <= bound && run.opened >= 1000 && deliveries != 0 ? "met" : "MISSED", p99, run.opened);
    // Goes by ok, so reordered events or any failure listed above print MISSED here as well.
    std::printf("target   no event lost or duplicated: %s\n", ok ? "met" : "MISSED");
    std::fflush(stdout);
    return ok;
}

// ---- setup ------------------------------------------------------------------------------------

Json entryBody(std::size_t vault, std::size_t entry) {
    // Makes the visible fields differ between entries: vault 3 and entry 7 give the tag "3-7".
    const std::string tag = std::to_string(vault) + "-" + std::to_string(entry);
    Json body = Json::object();
    body["name"] = "Account " + tag;
    body["username"] = "user" + tag + "@example.test";
    body["password"] = randomHex(10);
    body["url"] = "https://site" + tag + ".example.test/login";
    body["notes"] = "Recovery codes in the drawer, entry " + tag;
    return body;
}

// Runs the preparing requests through runPhase, so they are checked like the measured ones, but
// keeps their figures out of the output.
struct Setup {
    net::io_context& io;
    const WireSettings& wire;
    ServiceProcess& service;
    // Goes false at the first failed step and is never set back, so the caller can test it once
    // after several steps.
    bool ok = true;

    // One step of the setup; prints only when it fails.
    void step(Phase phase) {
        PhaseResult result = runPhase(io, wire, service, phase);
        if (result.failures != 0) {
            std::printf("setup    %s: %zu of %zu failed, first: %s\n", phase.name.c_str(), result.failures,
                        phase.total, result.firstFailure.c_str());
            ok = false;
        }
    }

    // Registers or signs in with a single request and returns the token, or an empty string on
    // failure, which also clears ok. Whether the body has a passwordRepeat field decides between
    // the two targets.
    std::string signIn(const std::string& name, const Json& body, int status) {
        const bool registering = body.contains("passwordRepeat");
        std::string token;
        step(Phase{
            name,
            1,
            1,
            [&](std::size_t) {
                return RequestSpec{
                    http::verb::post, registering ? "/auth/register" : "/auth/login", body, {}, status, true};
            },
            [&](std::size_t, const Json& answer) {
                // Runs on the checker's thread and writes the local token. step() returns only
                // after that thread is joined, so the return below reads the final value.
                token = answer.value("token", std::string());
                return !token.empty();
            },
            {}});
        return token;
    }

    // Creates count vaults with concurrent clients and returns their ids by request index.
    std::vector<std::string> createVaults(const std::string& token, std::size_t count, std::size_t clients) {
        // Sized beforehand because answers arrive in any order and each id goes to its own index;
        // a failed request leaves an empty string there.
        std::vector<std::string> ids(count);
        step(Phase{"create vaults",
                   clients,
                   count,
                   [&](std::size_t i) {
                       Json body = Json::object();
                       body["name"] = "Vault " + std::to_string(i);
                       body["icon"] = "lock_outline";
                       body["password"] = "";
                       return RequestSpec{
                           http::verb::post, "/vaults/create", std::move(body), token, 201, true};
                   },
                   [&](std::size_t i, const Json& answer) {
                       ids[i] = answer.value("id", std::string());
                       return !ids[i].empty();
                   },
                   {}});
        return ids;
    }
};

// The highest paced listing rate whose p99 stays within 50 ms, found by halving the interval
// between a rate that held and one that did not, starting from the closed-loop throughput; then
// the p99 at half that rate. Returns false when a run had failed requests.
bool reportCapacity(const std::function<PhaseResult(double)>& paced, double closedLoopRate, std::size_t clients) {
    constexpr double limitMs = 50.0;
    // Each step halves the interval, so six leave 1/64 of it. With a closed loop of 100/s and 50/s
    // holding, the search starts between 50 and 125 and ends about 1.2/s wide.
    constexpr int steps = 6;
    bool ok = true;
    // Runs one paced phase at this rate. Failed requests make the rate count as not holding and
    // also spoil the function's result; a p99 over the limit only does the former.
    const auto holds = [&](double rate) {
        PhaseResult result = paced(rate);
        ok = ok && result.failures == 0;
        return result.failures == 0 && !result.latenciesMs.empty() && percentile(result.latenciesMs, 99) <= limitMs;
    };
    double low = 0.0;
    // Starts above the closed-loop rate so that the search can also end beyond it. Until a rate
    // has failed, this is an assumed bound, which highTried records for the report.
    double high = closedLoopRate * 1.25;
    bool highTried = false;
    // Look for a rate that holds below the closed-loop throughput first, a few halvings at most.
    double probe = closedLoopRate * 0.5;
    // With a closed loop of 100/s this tries 50, 25 and 12.5 and stops at the first that holds. If
    // none does, low stays 0 and the search below is skipped.
    for (int i = 0; i < 3 && low == 0.0; ++i) {
        if (holds(probe)) {
            low = probe;
        } else {
            high = probe;
            highTried = true;
            probe /= 2;
        }
    }
    for (int i = 0; i < steps && low > 0.0; ++i) {
        // Between 50 and 125 the first rate tried is 87.5; if it holds the next is 106.25,
        // otherwise 68.75.
        const double middle = (low + high) / 2;
        if (holds(middle)) {
            low = middle;
        } else {
            high = middle;
            highTried = true;
        }
    }
    std::printf("capacity %.1f listings/s with p99 <= 50 ms from %zu clients (%.1f/s %s; closed loop %.1f/s)\n",
                low, clients, high, highTried ? "did not hold" : "was the search's bound, not tried",
                closedLoopRate);
    if (low == 0.0) {
        std::printf("target   p99 <= 20 ms at half the capacity: MISSED (no paced rate held)\n");
        return ok;
    }
    PhaseResult half = paced(low / 2);
    // Failed requests here make the result false, while a p99 over 20 ms is only printed.
    ok = ok && half.failures == 0;
    const double halfP99 = percentile(half.latenciesMs, 99);
    std::printf("target   p99 <= 20 ms at half the capacity (%.1f/s): %s (p99 %.1f ms)\n", low / 2,
                half.failures == 0 && !half.latenciesMs.empty() && halfP99 <= 20.0 ? "met" : "MISSED", halfP99);
    std::fflush(stdout);
    return ok;
}

// One answer body as received, for the floor.
std::string fetchBody(net::io_context& io, const WireSettings& wire, const std::string& target,
                      const std::string& token) {
    // The coroutine refers to these locals directly, which works because this function stays in
    // io.run() until the coroutine has ended.
    std::string body;
    std::exception_ptr failure;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
            HttpClient client(co_await net::this_coro::executor, wire);
            // No body is sent, and the answer is kept sealed as received, so that the caller can
            // take the plaintext from it.
            Reply reply = co_await client.send(http::verb::get, target, std::nullopt, token);
            if (reply.status != 200)
                throw std::runtime_error(target + ": status " + std::to_string(reply.status));
            body = std::move(reply.body);
        },
        [&](std::exception_ptr e) { failure = e; });
    io.run();
    // Comes before the rethrow so that the io_context can be used again after a failure as well.
    io.restart();
    if (failure)
        std::rethrow_exception(failure);
    return body;
}

// The service's CPU per listing beside the CPU of sealing the same answer's bytes alone.
bool reportFloor(net::io_context& io, const WireSettings& wire, const Options& options, const std::string& token,
                 const PhaseResult& baseline, const PhaseResult& listed) {
    // Fetches one more listing, outside the timed phases, and uses its plaintext so that both
    // figures concern an answer of the same content.
    const std::string plaintext = answerPlaintext(wire.key, fetchBody(io, wire, "/vaults", token));
    const double floorMs = sealingCpuSeconds(wire.key, plaintext, options.floorRounds) * 1000.0;
    // Spreads a phase's CPU over its good answers, giving 0 when there are none, as with a skipped
    // baseline.
    const auto perListing = [](const PhaseResult& result, double seconds) {
        return result.latenciesMs.empty() ? 0.0 : seconds * 1000.0 / static_cast<double>(result.latenciesMs.size());
    };
    const double serviceMs = perListing(listed, listed.serviceCpu);
    std::printf("floor    answer %zu bytes: sealing alone %.2f ms CPU (median of %zu); service %.2f ms CPU per "
                "listing with %zu clients (%.2f ms of it in the kernel), %.2f ms with 1\n",
                plaintext.size(), floorMs, options.floorRounds, serviceMs,
                std::min(options.clients, options.listings), perListing(listed, listed.serviceSystemCpu),
                perListing(baseline, baseline.serviceCpu));
    // A service taking 3.0 ms against 2.4 ms for sealing gives 1.25, within the target. A floor of
    // 0, which cannot be divided by, gives 0 and is refused as met below.
    const double ratio = floorMs > 0 ? serviceMs / floorMs : 0.0;
    const bool met = !listed.latenciesMs.empty() && floorMs > 0 && ratio <= 1.5;
    std::printf("target   service CPU per listing <= 1.5x sealing alone: %s (%.2fx)\n", met ? "met" : "MISSED",
                ratio);
    std::fflush(stdout);
    // Says whether the target was met; runBenchmark ignores it, since a missed target must not
    // change the exit status.
    return met;
}

// Starts the processes, fills the listing account, and runs the measurements one after another on
// a single io_context. The order matters: listings expect the exact number of entries from the
// setup, so the added entries come after them. Returns 0 only when every request and check
// succeeded.
int runBenchmark(const Options& options) {
    const Bytes key = tessaly::protocol::randomBytes(tessaly::protocol::transportKeySize);
    // Made before the service and so ended after it.
    const BenchDatabase database(options.database);
    // With two instances, the wrapper goes around the one that holds the live channels.
    const bool twoInstances = options.instances == 2;
    ServiceProcess service(options.service, twoInstances ? std::vector<std::string>{} : options.wrapper,
                           options.keep);
    // Every client of this benchmark comes from 127.0.0.1: the per-address connection budget,
    // meant for clients on many addresses, is lifted (bench_service_flood measures it).
    std::vector<std::string> serviceArguments{"--max-connections-per-address", "0"};
    for (auto& argument : database.serviceArguments())
        serviceArguments.push_back(std::move(argument));
    service.start(tessaly::protocol::base64Encode(key), serviceArguments);
    // Declared after service, so if an exception ends the run the second instance is destroyed
    // first.
    std::optional<ServiceProcess> peer;
    if (twoInstances) {
        // The second instance reads what the first stored, so it takes the first one's data key.
        std::vector<std::string> peerArguments = serviceArguments;
        peerArguments.push_back("--data-key-file");
        // Lies in the folder of the first instance, which is therefore started before its path is
        // handed on.
        peerArguments.push_back((service.folder() / "data" / "data.key").string());
        peer.emplace(options.service, options.wrapper, options.keep);
        peer->start(tessaly::protocol::base64Encode(key), peerArguments);
    }
    // The settings below keep a pointer to this pool, so it has to outlive every client made from
    // them.
    BodyPool bodies;
    WireSettings wire;
    wire.bodies = &bodies;
    wire.key = key;
    wire.deviceHash = randomHex(32);
    wire.endpoint = net::ip::tcp::endpoint(net::ip::address_v4::loopback(), service.port());
    std::printf("service  %s on 127.0.0.1:%u, pid %d, folder %s; load average %s\n", options.service.c_str(),
                service.port(), static_cast<int>(service.pid()), service.folder().c_str(),
                loadAverage().c_str());
    // Copied only after wire is complete, so that the two differ in nothing but the port. Both
    // instances were started with the same transport key, which lets runLive open the frames of
    // either with one key.
    WireSettings peerWire = wire;
    if (peer) {
        peerWire.endpoint.port(peer->port());
        std::printf("service  second instance on 127.0.0.1:%u, pid %d, folder %s: it holds the live channels\n",
                    peer->port(), static_cast<int>(peer->pid()), peer->folder().c_str());
    }
    std::printf("database %s\n", database.describe().c_str());
    std::fflush(stdout);

    // Only this thread runs it, which is what lets the coroutines share their state without locks.
    net::io_context io(1);
    Setup setup{io, wire, service};
    const std::string password = "load-bench " + randomHex(6);
    const std::string listEmail = "lister@bench.example.test";
    const std::string listToken = setup.signIn("register", credentials(listEmail, password, true), 201);
    const auto setupStarted = Clock::now();
    const auto vaultIds = setup.createVaults(listToken, options.vaults, options.clients);
    // Fills the vaults in order: with 100 entries each, request 250 adds entry 50 to vault 2. With
    // --entries 0 the phase has no requests, so the division by it is never reached.
    setup.step(Phase{"add entries",
                     options.clients,
                     options.vaults * options.entries,
                     [&](std::size_t i) {
                         return RequestSpec{http::verb::post,
                                            "/vaults/" + segment(vaultIds[i / options.entries]) + "/add",
                                            entryBody(i / options.entries, i % options.entries),
                                            listToken,
                                            201,
                                            true};
                     },
                     [](std::size_t, const Json& answer) { return answer.contains("id"); },
                     {}});
    std::printf("setup    %zu vaults of %zu entries in %.1f s\n", options.vaults, options.entries,
                std::chrono::duration<double>(Clock::now() - setupStarted).count());
    // With entries missing the listing checks would fail and the answers would be smaller than
    // stated, so nothing is measured.
    if (!setup.ok) {
        std::printf("setup failed; no figures\n");
        return 1;
    }
    std::fflush(stdout);

    bool ok = true;
    // Runs and prints one measured phase and folds its failures into ok. A phase without requests
    // is passed over silently and gives an empty result, which the later calculations have to
    // allow for.
    const auto report = [&](const Phase& phase) {
        if (phase.total == 0)
            return PhaseResult{};
        PhaseResult result = runPhase(io, wire, service, phase);
        printPhase(phase, result);
        ok = ok && result.failures == 0;
        return result;
    };

    report(Phase{
        "sign-in", options.clients, options.logins,
        [&](std::size_t) {
            return RequestSpec{
                http::verb::post, "/auth/login", credentials(listEmail, password, false), {}, 200, true};
        },
        [](std::size_t, const Json& answer) { return answer.contains("token"); }, "POST"});

    // Holds only until the add phase, so no listing may be checked against it after that.
    const std::size_t expectedEntries = options.vaults * options.entries;
    // Builds a listing phase for later use. total is copied into the closure because the parameter
    // is gone when the phase runs; what is captured by reference belongs to runBenchmark and is
    // still alive.
    const auto listing = [&](std::size_t clients, std::size_t total, double rate) {
        return Phase{"listing",
                     clients,
                     total,
                     [&, total](std::size_t i) {
                         // The last answer is always opened, so a faulty listing cannot pass unseen.
                         const bool open = i % options.openEvery == 0 || i + 1 == total;
                         return RequestSpec{http::verb::get, "/vaults", std::nullopt, listToken, 200, open};
                     },
                     [&](std::size_t, const Json& answer) {
                         // The shape is tested before anything is counted, so an answer without
                         // the vault list is a plain failure.
                         if (!answer.contains("vaults") || !answer["vaults"].is_array() ||
                             answer["vaults"].size() != options.vaults)
                             return false;
                         std::size_t entries = 0;
                         for (const auto& vault : answer["vaults"])
                             entries += vault["entries"].size();
                         return entries == expectedEntries;
                     },
                     "GET",
                     rate};
    };
    PhaseResult baseline;
    if (options.baselineListings != 0)
        baseline = report(listing(1, options.baselineListings, 0.0));
    // Closed loop: each client sends its next listing as soon as it has the last, so the latency
    // is clients / throughput; what it shows is the throughput, and the CPU per listing.
    PhaseResult listed = report(listing(options.clients, options.listings, 0.0));
    if (options.listings != 0)
        reportFloor(io, wire, options, listToken, baseline, listed);
    if (options.pacedListings != 0)
        report(listing(options.clients, options.pacedListings, options.listingRate));
    // The search starts from the closed-loop rate and is therefore skipped when no listing
    // succeeded.
    if (options.capacitySeconds > 0 && !listed.latenciesMs.empty()) {
        const double closedLoopRate = static_cast<double>(listed.latenciesMs.size()) / listed.seconds;
        const auto paced = [&](double rate) {
            // Sends at least one request per client. At 200/s and 4 s that is 800 requests; at 5/s
            // it would be 20 and becomes 64 with 64 clients, so such a run lasts longer than the
            // set time.
            const auto total = std::max<std::size_t>(
                options.clients, static_cast<std::size_t>(std::ceil(rate * options.capacitySeconds)));
            return report(listing(options.clients, total, rate));
        };
        // The call stands before && so that it runs even if an earlier phase failed.
        ok = reportCapacity(paced, closedLoopRate, std::min(options.clients, options.listings)) && ok;
    }

    // Goes round the vaults instead of filling one after another: with 100 vaults of 100 entries,
    // request 250 adds entry 350 to vault 50. Numbering from options.entries upwards keeps the
    // names apart from those of the setup.
    report(Phase{"add", options.clients, options.adds,
                 [&](std::size_t i) {
                     const std::size_t vault = i % options.vaults;
                     return RequestSpec{http::verb::post,
                                        "/vaults/" + segment(vaultIds[vault]) + "/add",
                                        entryBody(vault, options.entries + i),
                                        listToken,
                                        201,
                                        true};
                 },
                 [](std::size_t, const Json& answer) { return answer.contains("id"); }, "POST"});

    if (options.sessions != 0 && options.events != 0) {
        // A second account owns the live vault, so the listing above is not touched. Its sessions
        // share a sign-in by eights; the changes come from a sign-in of their own, since the service
        // sends no echo to the token that made a change.
        const std::string liveEmail = "live@bench.example.test";
        LiveAccount account;
        account.sessionTokens.push_back(
            setup.signIn("register live", credentials(liveEmail, password, true), 201));
        // Signs in until there are enough tokens, the registration's included: 1000 sessions take
        // 125, and 1001 take 126.
        while (account.sessionTokens.size() * channelsPerSignIn < options.sessions)
            account.sessionTokens.push_back(
                setup.signIn("sign in live", credentials(liveEmail, password, false), 200));
        account.changeToken = setup.signIn("sign in live", credentials(liveEmail, password, false), 200);
        const auto liveVault = setup.createVaults(account.sessionTokens.front(), 1, 1);
        account.vaultId = liveVault.front();
        // The flag was still true after the first setup, so a false here comes from the live
        // account's own steps.
        if (!setup.ok) {
            std::printf("live setup failed\n");
            ok = false;
        } else {
            // Both choices are between two existing objects, so the references bind to those and
            // not to temporaries.
            const ChannelSide channels{peer ? peerWire : wire, peer ? *peer : service, peer.has_value()};
            ok = runLive(io, wire, service, channels, options, account) && ok;
        }
    }

    // The second instance is stopped first, while the one whose data key file it was given is
    // still running.
    if (peer)
        std::printf("service  second instance stopped: %s\n", peer->stop().c_str());
    // How the service ended is only printed and does not enter the exit status.
    const std::string ended = service.stop();
    std::printf("service  stopped: %s; load average %s\n", ended.c_str(), loadAverage().c_str());
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const auto options = parseOptions(argc, argv);
    if (!options)
        return 2;
    // Whatever is thrown on the way, such as by fetchBody when its request fails, ends here with a
    // message and status 1; the processes and the database are cleaned up by their destructors as
    // the stack unwinds.
    try {
        return runBenchmark(*options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_service_load: %s\n", e.what());
        return 1;
    }
}
