// A checker of the Prometheus text exposition format (version 0.0.4), strict where a scraper is: every
// line a "# HELP", "# TYPE" or sample line; names and label names of the allowed characters, label values
// quoted with only \\, \" and \n escaped; one HELP and one TYPE per family, both before its samples; a
// family's samples together; counters named with "_total" and never negative; no series twice; numbers
// that parse; a final newline.
#ifndef ZD_TEST_METRICS_CHECK_H
#define ZD_TEST_METRICS_CHECK_H

#include <optional>
#include <string>
#include <vector>

namespace zdtest {

// What breaks the rules, one text per problem (with the line number); empty for a valid text.
std::vector<std::string> MetricsProblems(std::string const& text);

// The value of the sample whose series text (name and label set exactly as written, e.g.
// `zantdaemon_workers{model="prefork",state="busy"}`) is series; nothing when there is none.
std::optional<double> MetricValue(std::string const& text, std::string const& series);

}  // namespace zdtest

#endif  // ZD_TEST_METRICS_CHECK_H
