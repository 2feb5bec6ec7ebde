/*
 * Checks what a daemon reports about itself, both as metrics text and as a status snapshot. The
 * metrics check walks the text once, line by line, keeping a record per family and the set of
 * series seen; it collects problems and goes on, so one run shows them together. The fetching
 * functions ask the status socket and turn a failed request or a code other than 200 into an empty
 * result. The remaining functions compare fetched snapshots with what a test expects of the pool
 * and its workers.
 */
#include "status_check.h"

#include "fixtures.h"
#include "core/status_endpoint.h"
#include "json/value.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

namespace zdtest {

namespace {

// The cast matters because isalpha is undefined for negative char values, which bytes above 127
// can be. Colons are allowed in metric names but not in label names.
bool IsNameStart(char c, bool colonAllowed) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (colonAllowed && c == ':');
}

// The first character is tested separately because digits may only follow it: "a9" passes and "9a"
// does not.
bool IsName(std::string const& name, bool colonAllowed) {
  if (name.empty() || !IsNameStart(name[0], colonAllowed)) return false;
  for (char c : name)
    if (!IsNameStart(c, colonAllowed) && !std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The three special words are accepted without writing to value, so the caller must initialise it.
// Otherwise strtod has to consume the whole text: "12" passes, "12x" stops at the x and fails.
bool ParseNumber(std::string const& text, double& value) {
  if (text == "+Inf" || text == "-Inf" || text == "NaN") return true;
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// What has been seen so far of one metric family. The help and type counts stay 0 until such a
// line comes, which is how a sample without them is noticed.
struct Family {
  int help = 0;
  int type = 0;
  std::string kind;
  bool sampled = false;
  bool closed = false;  // another family's samples came after this one's
};

// Parses `{a="x",b="y"}` at pos; false for a malformed label set.
bool ParseLabels(std::string const& line, size_t& pos, std::string& problem) {
  // On entry pos is at the opening brace, and on success it ends just past the closing one: for
  // {a="x"} it goes from 0 to 7. On failure problem says why and pos is of no further use.
  ++pos;  // '{'
  std::set<std::string> names;
  while (pos < line.size() && line[pos] != '}') {
    size_t eq = line.find('=', pos);
    if (eq == std::string::npos) return (problem = "label without '='", false);
    std::string const name = line.substr(pos, eq - pos);
    if (!IsName(name, false)) return (problem = "bad label name '" + name + "'", false);
    if (!names.insert(name).second) return (problem = "label '" + name + "' twice", false);
    pos = eq + 1;
    if (pos >= line.size() || line[pos] != '"') return (problem = "label value not quoted", false);
    // A backslash consumes the character after it too, so an escaped quote does not end the value:
    // in "a\"b" the loop stops at the last quote.
    for (++pos; pos < line.size() && line[pos] != '"'; ++pos) {
      if (line[pos] == '\\') {
        ++pos;
        if (pos >= line.size() || (line[pos] != '\\' && line[pos] != '"' && line[pos] != 'n'))
          return (problem = "bad escape in label value", false);
      }
    }
    if (pos >= line.size()) return (problem = "label value not closed", false);
    ++pos;  // closing quote
    // A comma right before the closing brace is accepted, since the outer loop then ends there.
    if (pos < line.size() && line[pos] == ',') ++pos;
  }
  if (pos >= line.size()) return (problem = "label set not closed", false);
  ++pos;  // '}'
  return true;
}

}  // namespace

std::vector<std::string> MetricsProblems(std::string const& text) {
  std::vector<std::string> problems;
  // The empty test comes first because back() on an empty string is undefined.
  if (text.empty() || text.back() != '\n') problems.push_back("the text does not end with a newline");
  std::map<std::string, Family> families;
  std::set<std::string> series;
  std::string current;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  auto problem = [&](std::string const& what) { problems.push_back("line " + std::to_string(number) + ": " + what); };
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) {
      problem("empty line");
      continue;
    }
    if (line[0] == '#') {
      std::istringstream words(line);
      std::string hash, keyword, name, rest;
      words >> hash >> keyword >> name;
      // The remainder keeps the space after the name, which substr(1) removes below: "# TYPE
      // x_total counter" leaves " counter" and gives "counter".
      std::getline(words, rest);
      if (hash != "#" || (keyword != "HELP" && keyword != "TYPE")) continue;  // a plain comment
      if (!IsName(name, true)) {
        problem("bad metric name '" + name + "'");
        continue;
      }
      // Creates the record at the first HELP or TYPE, whichever comes first; the other one then
      // finds it.
      Family& family = families[name];
      if (family.sampled) problem(keyword + " of " + name + " after its samples");
      if (keyword == "HELP") {
        if (++family.help > 1) problem("second HELP of " + name);
      } else {
        std::string const kind = rest.empty() ? rest : rest.substr(1);
        if (++family.type > 1) problem("second TYPE of " + name);
        if (kind != "counter" && kind != "gauge" && kind != "histogram" && kind != "summary" && kind != "untyped")
          problem("unknown type '" + kind + "' of " + name);
        family.kind = kind;
      }
      continue;
    }
    size_t pos = 0;
    while (pos < line.size() && line[pos] != '{' && line[pos] != ' ') ++pos;
    std::string const name = line.substr(0, pos);
    if (!IsName(name, true)) {
      problem("bad metric name '" + name + "'");
      continue;
    }
    std::string why;
    if (pos < line.size() && line[pos] == '{' && !ParseLabels(line, pos, why)) {
      problem(why);
      continue;
    }
    // After ParseLabels pos is past the label set, so this is the name with its labels as written,
    // the key under which duplicates are found.
    std::string const seriesText = line.substr(0, pos);
    if (pos >= line.size() || line[pos] != ' ') {
      problem("no value");
      continue;
    }
    // Splits at white space: the timestamp is optional, and a third word is an error.
    std::istringstream rest(line.substr(pos + 1));
    std::string valueText, timestamp, extra;
    rest >> valueText >> timestamp >> extra;
    double value = 0;
    if (!ParseNumber(valueText, value)) problem("value '" + valueText + "' is no number");
    if (!extra.empty()) problem("text after the timestamp");
    if (!series.insert(seriesText).second) problem("series " + seriesText + " twice");
    auto it = families.find(name);
    // A histogram's series carry its family's name with _bucket, _sum or _count after it.
    for (char const* suffix : {"_bucket", "_sum", "_count"}) {
      std::string const tail(suffix);
      // A family found under the full name wins, and later suffixes are skipped once one has
      // matched. Thus "wait_bucket" belongs to "wait" only if "wait" was declared a histogram on
      // an earlier line.
      if (it != families.end() || name.size() <= tail.size() ||
          name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        continue;
      auto const base = families.find(name.substr(0, name.size() - tail.size()));
      if (base != families.end() && base->second.kind == "histogram") it = base;
    }
    // A family with only one of the two lines exists in the map, so the counts are checked as well
    // as the lookup.
    if (it == families.end() || it->second.type == 0 || it->second.help == 0) {
      problem("sample of " + name + " without HELP and TYPE before it");
      continue;
    }
    Family& family = it->second;
    if (family.closed) problem("samples of " + it->first + " not together");
    // Moving to another family closes the one before. For samples in the order A, B, A, the step
    // to B closes A, and the third sample is then reported.
    if (current != it->first) {
      if (!current.empty()) families[current].closed = true;
      current = it->first;
    }
    family.sampled = true;
    if (family.kind == "counter") {
      // The length test keeps size() - 6 from wrapping round for short names.
      if (name.size() < 6 || name.compare(name.size() - 6, 6, "_total") != 0)
        problem("counter " + name + " without _total");
      if (value < 0) problem("counter " + name + " is negative");
    }
  }
  return problems;
}

std::optional<double> MetricValue(std::string const& text, std::string const& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The space required after the series stops a prefix from matching: "x" finds neither "x_total
    // 1" nor a line of x with labels. The first matching line wins.
    if (line.compare(0, series.size(), series) == 0 && line.size() > series.size() && line[series.size()] == ' ')
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
  }
  return std::nullopt;
}

std::optional<zantdaemon::ServerStatus> FetchSnapshot(std::string const& path) {
  int code = 0;
  std::string body, error;
  if (!zantdaemon::status::FetchStatus(path, "/status", std::chrono::seconds(2), code, body, error) || code != 200)
    return std::nullopt;
  Json::Value json;
  zantdaemon::ServerStatus status;
  // A body that is not JSON, or not a status, counts as no snapshot, just as a failed request
  // does.
  if (!json.fromString(body) || !zantdaemon::StatusFromJson(json, status)) return std::nullopt;
  return status;
}

// A failure gives "", which MetricsProblems reports as a text without a final newline, so a test
// that checks the result still notices.
std::string FetchMetrics(std::string const& path) {
  int code = 0;
  std::string body, error;
  if (!zantdaemon::status::FetchStatus(path, "/metrics", std::chrono::seconds(2), code, body, error) || code != 200)
    return std::string();
  return body;
}

std::optional<zantdaemon::ServerStatus> WaitForSnapshot(
    std::string const& path, std::function<bool(zantdaemon::ServerStatus const&)> const& predicate,
    std::chrono::milliseconds timeout) {
  std::optional<zantdaemon::ServerStatus> last;
  WaitUntil(
      [&] {
        // Overwritten at each try, so after a timeout the caller gets the latest snapshot even
        // though the predicate did not hold, or nothing if the last request failed. The caller
        // must check the result again.
        last = FetchSnapshot(path);
        return last && predicate(*last);
      },
      timeout);
  return last;
}

// Asks without pausing and stops at the first snapshot that differs, so "" means that the counts
// held at every request. This is for a pool already settled; WaitForSnapshot can bring it there.
std::string SnapshotsInARowProblem(std::string const& path, int times, unsigned long busy, unsigned long idle) {
  for (int i = 0; i < times; ++i) {
    std::optional<zantdaemon::ServerStatus> const s = FetchSnapshot(path);
    if (!s) return "request " + std::to_string(i) + " got no snapshot";
    if (s->pool.busy != busy || s->pool.idle != idle)
      return "request " + std::to_string(i) + ": " + std::to_string(s->pool.busy) + " busy, " +
             std::to_string(s->pool.idle) + " idle";
  }
  return "";
}

// The state and the task age must agree: a busy worker has an age of 0 or more, an idle one
// exactly -1. Any other state is itself a problem.
std::vector<std::string> WorkerStateProblems(zantdaemon::ServerStatus const& s) {
  std::vector<std::string> problems;
  for (zantdaemon::WorkerStatus const& w : s.workers) {
    std::string const who = "worker " + std::to_string(w.id) + ": ";
    if (w.state == zantdaemon::WorkerState::kBusy) {
      if (w.currentTaskAge < 0) problems.push_back(who + "busy without a task age");
    } else if (w.state != zantdaemon::WorkerState::kIdle) {
      problems.push_back(who + "neither busy nor idle");
    } else if (w.currentTaskAge != -1) {
      problems.push_back(who + "idle with a task age of " + std::to_string(w.currentTaskAge));
    }
  }
  return problems;
}

// Adds up only the workers listed in this snapshot.
uint64_t TasksServedByWorkers(zantdaemon::ServerStatus const& s) {
  uint64_t served = 0;
  for (zantdaemon::WorkerStatus const& w : s.workers) served += w.tasks;
  return served;
}

}  // namespace zdtest
