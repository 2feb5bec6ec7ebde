// Reading a daemon's status socket in tests, and a checker of what it serves.
//
// The checker of the Prometheus text exposition format (version 0.0.4), strict where a scraper is: every
// line a "# HELP", "# TYPE" or sample line; names and label names of the allowed characters, label values
// quoted with only \\, \" and \n escaped; one HELP and one TYPE per family, both before its samples; a
// family's samples together; counters named with "_total" and never negative; no series twice; numbers
// that parse; a final newline.
#ifndef ZD_TEST_STATUS_CHECK_H
#define ZD_TEST_STATUS_CHECK_H

#include <stdint.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server_status.h"

namespace zdtest {

// The snapshot from the status socket at path (GET /status, read back from its JSON); nothing when it
// does not answer 200 with a snapshot within two seconds.
std::optional<zantdaemon::ServerStatus> FetchSnapshot(std::string const& path);
// The metrics text (GET /metrics); empty when it does not answer 200 within two seconds.
std::string FetchMetrics(std::string const& path);
// Fetches snapshots until one satisfies predicate or the time-out passed; the last one fetched (nothing
// when none answered).
std::optional<zantdaemon::ServerStatus> WaitForSnapshot(
    std::string const& path, std::function<bool(zantdaemon::ServerStatus const&)> const& predicate,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Fetches `times` snapshots in a row; each must answer and show `busy` busy and `idle` idle workers. The
// first that does not, described; empty when all did.
std::string SnapshotsInARowProblem(std::string const& path, int times, unsigned long busy, unsigned long idle);

// What in a snapshot's worker list contradicts itself, one text per worker: a busy worker without the age
// of its task, an idle one with an age, any other state. Empty when every entry is consistent.
std::vector<std::string> WorkerStateProblems(zantdaemon::ServerStatus const& s);
// The tasks served, summed over the snapshot's workers.
uint64_t TasksServedByWorkers(zantdaemon::ServerStatus const& s);

// What breaks the rules, one text per problem (with the line number); empty for a valid text.
std::vector<std::string> MetricsProblems(std::string const& text);

// The value of the sample whose series text (name and label set exactly as written, e.g.
// `zantdaemon_workers{model="prefork",state="busy"}`) is series; nothing when there is none.
std::optional<double> MetricValue(std::string const& text, std::string const& series);

}  // namespace zdtest

#endif  // ZD_TEST_STATUS_CHECK_H
