// ServerStatus: its JSON form, its metrics text and its status table.
#include "server_status.h"

#include <inttypes.h>
#include <stdio.h>

#include <algorithm>
#include <sstream>

namespace zantdaemon {

namespace {

// Serves both directions, state to name and name to state, so the JSON writer and reader cannot
// drift apart.
struct StateName {
  WorkerState state;
  char const* name;
};

// A new state needs an entry here. One left out would still compile and leave a zeroed entry with
// a null name, which the lookups below would then use.
constexpr StateName kStateNames[kWorkerStateCount] = {
    {WorkerState::kStarting, "starting"}, {WorkerState::kIdle, "idle"},       {WorkerState::kBusy, "busy"},
    {WorkerState::kExiting, "exiting"},   {WorkerState::kStopped, "stopped"},
};

// `name` is part of the interface: it is the key in the JSON form, and "zantdaemon_" + name +
// "_total" is the metrics family. `label` is for people only and may change freely.
struct CounterInfo {
  char const* name;
  char const* help;
  char const* label;  // the status table's
};

// Indexed by StatusCounter, so the order must be that of the enum: an entry out of place would put
// a count under another counter's name in all three output forms. Some labels, such as "memory"
// and "crash", only make sense in the table after "replaced: quota", whose line they continue.
constexpr CounterInfo kCounters[kStatusCounterCount] = {
    {"connections_accepted", "Connections accepted from clients.", "accepted"},
    {"tasks_completed", "Task handlers that returned.", "completed"},
    {"timeout_kills", "Workers ended because their task overran worker_timeout.", "timeout kills"},
    {"abnormal_worker_ends", "Workers that crashed, died by an unexpected signal or exited non-zero.", "abnormal ends"},
    {"worker_restarts", "Workers that ended or were restarted while the server kept serving.", "restarts"},
    {"worker_start_failures", "Fork or thread start failures.", "start failures"},
    {"accept_errors", "Failed accept calls.", "accept errors"},
    {"first_byte_timeouts", "Connections closed because no byte came within first_byte_timeout.",
     "first-byte timeouts"},
    {"replaced_quota", "Workers replaced after their task quota (task_per_worker).", "replaced: quota"},
    {"replaced_memory", "Workers replaced for exceeding max_worker_memory or max_worker_memory_hard.", "memory"},
    {"replaced_lifetime", "Workers replaced at the end of their max_worker_lifetime.", "lifetime"},
    {"replaced_crash", "Workers replaced after a crash, an unexpected signal or a non-zero exit.", "crash"},
    {"replaced_timeout", "Workers replaced because their task overran worker_timeout.", "time-out"},
    {"replaced_reload", "Workers replaced by a reload (SIGHUP).", "reload"},
    {"queue_timeout_sheds", "Connections shed unserved after waiting longer than queue_timeout for a worker.",
     "queue time-out sheds"},
    {"resource_limit_sheds", "Connections shed unserved because the resource guards reached their hard level.",
     "resource limit sheds"},
    {"replaced_client_gone", "Workers replaced because their task stayed on a connection whose client had gone.",
     "replaced: client gone"},
};

// Exactly one of the two pointers is set in each entry, because the settings differ in signedness.
// BoundValue and StatusFromJson choose by testing signedField for null.
struct BoundInfo {
  char const* name;
  long StatusBounds::*signedField;
  unsigned long StatusBounds::*unsignedField;
};

// The names are the keys of the JSON "config" object and the values of the "setting" label in the
// metrics. A line added here reaches the JSON writer, its reader and the metrics, but not the
// status table, which names its fields itself.
constexpr BoundInfo kBounds[] = {
    {"min_worker", nullptr, &StatusBounds::minWorker},
    {"max_worker", nullptr, &StatusBounds::maxWorker},
    {"min_free_worker", nullptr, &StatusBounds::minFreeWorker},
    {"max_free_worker", nullptr, &StatusBounds::maxFreeWorker},
    {"worker_timeout", &StatusBounds::workerTimeout, nullptr},
    {"task_per_worker", nullptr, &StatusBounds::taskPerWorker},
    {"task_per_worker_jitter", nullptr, &StatusBounds::taskPerWorkerJitter},
};

struct PoolInfo {
  char const* name;
  unsigned long PoolCounts::*field;
};

// Read by both StatusToJson and StatusFromJson, so a count added here is written and required at
// once.
constexpr PoolInfo kPoolCounts[] = {
    {"total", &PoolCounts::total},       {"idle", &PoolCounts::idle},       {"busy", &PoolCounts::busy},
    {"starting", &PoolCounts::starting}, {"exiting", &PoolCounts::exiting}, {"queued", &PoolCounts::queued},
};

long BoundValue(StatusBounds const& bounds, BoundInfo const& info) {
  return info.signedField != nullptr ? bounds.*info.signedField : static_cast<long>(bounds.*info.unsignedField);
}

// Members read back from the JSON form; each throws Json::TypeError for a wrong kind, caught once.
Json::Value const& Member(Json::Value const& object, char const* key, Json::Value& holder) {
  // A plain get would return the null default for an absent key. Null has a meaning of its own in
  // some members ("task_age", "depth"), so absence must be told apart from it.
  if (!object.isMember(key)) throw Json::TypeError(std::string("missing member ") + key);
  // The value is kept in the caller's holder, and the reference returned points there: it is good
  // only until the holder is used for another member or goes out of scope.
  holder = object.get(key, Json::Value());
  return holder;
}

// The local holder is enough here because the number is returned by value.
int64_t Int64Member(Json::Value const& object, char const* key) {
  Json::Value holder;
  return Member(object, key, holder).asInt64();
}

uint64_t UInt64Member(Json::Value const& object, char const* key) {
  Json::Value holder;
  return Member(object, key, holder).asUInt64();
}

void ReadWorker(Json::Value const& json, WorkerStatus& worker) {
  worker.id = static_cast<long>(Int64Member(json, "id"));
  worker.pid = static_cast<long>(Int64Member(json, "pid"));
  Json::Value holder;
  // An unknown state is raised as a TypeError so that it takes the same way out as a wrong kind:
  // StatusFromJson returns false instead of keeping a default state.
  if (!WorkerStateFromName(Member(json, "state", holder).asString(), worker.state))
    throw Json::TypeError("unknown worker state");
  worker.tasks = UInt64Member(json, "tasks");
  // Null means that no task is running, held as -1 in memory. Member fills the holder before the
  // condition is decided, so reading the holder in the other branch is in order.
  worker.currentTaskAge = Member(json, "task_age", holder).isNull() ? -1 : holder.asInt64();
  worker.lastStateChange = Int64Member(json, "last_change");
}

// A label value in the exposition format: backslash, double quote and line feed escaped.
std::string EscapeLabel(std::string const& value) {
  std::string out;
  for (char c : value) {
    // The backslash has to be escaped along with the quote: otherwise a value containing a
    // backslash followed by an n would be read back as a line feed.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Family() must come before the samples that belong to it: it sets the name they are written
// under. All samples carry the model label, and the text is collected in one stream until Text()
// is called.
class MetricsWriter {
 public:
  explicit MetricsWriter(std::string const& model) : model_("model=\"" + EscapeLabel(model) + "\"") {}

  // The help text is written as it stands, so it must hold no line feed or backslash, which the
  // format would want escaped.
  void Family(std::string const& name, char const* type, char const* help) {
    name_ = name;
    out_ << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
  }
  // One sample of the current family; extraLabels is "" or `key="value"`.
  template <typename T>
  void Sample(T value, std::string const& extraLabels = std::string()) {
    // Gives a line such as zantdaemon_workers{model="M",state="idle"} 3. Values in extraLabels
    // must already be escaped by the caller.
    out_ << name_ << '{' << model_;
    if (!extraLabels.empty()) out_ << ',' << extraLabels;
    out_ << "} " << value << '\n';
  }
  // One sample of the current family's series name + suffix ("_bucket", "_sum", "_count").
  template <typename T>
  void SampleOf(char const* suffix, T value, std::string const& extraLabels = std::string()) {
    // The name is extended for one call so that Sample can be reused, then restored; otherwise a
    // "_sum" after a "_bucket" would be named "..._bucket_sum".
    std::string const family = name_;
    name_ += suffix;
    Sample(value, extraLabels);
    name_ = family;
  }
  std::string Text() const { return out_.str(); }

 private:
  // The complete pair, model="...", escaped once in the constructor.
  std::string const model_;
  std::string name_;
  std::ostringstream out_;
};

// Shows the two largest units and drops the rest: 59 gives "59s", 125 gives "2m05s", 3700 gives
// "1h01m" and 90000 gives "1d01h". A negative value, used for "no current task", gives "-".
std::string Duration(int64_t seconds) {
  if (seconds < 0) return "-";
  char text[48];
  if (seconds < 60) {
    snprintf(text, sizeof text, "%" PRId64 "s", seconds);
  } else if (seconds < 3600) {
    snprintf(text, sizeof text, "%" PRId64 "m%02" PRId64 "s", seconds / 60, seconds % 60);
  } else if (seconds < 86400) {
    // Evaluated from the left: 7384 s leaves 7384 % 3600 = 184, and 184 / 60 = 3, so "2h03m".
    snprintf(text, sizeof text, "%" PRId64 "h%02" PRId64 "m", seconds / 3600, seconds % 3600 / 60);
  } else {
    snprintf(text, sizeof text, "%" PRId64 "d%02" PRId64 "h", seconds / 86400, seconds % 86400 / 3600);
  }
  return text;
}

// Starting from 0 makes the -1 of workers without a task lose every comparison, so a pool with no
// running task reports 0.
int64_t OldestTaskAge(ServerStatus const& status) {
  int64_t oldest = 0;
  for (WorkerStatus const& worker : status.workers) oldest = std::max(oldest, worker.currentTaskAge);
  return oldest;
}

// Writes the special value as a word, so that readers need not know the number behind it;
// LimitFrom turns it back.
Json::Value LimitValue(uint64_t value) {
  return value == ResourceLimit::kUnlimited ? Json::Value("unlimited") : Json::Value(static_cast<unsigned long>(value));
}

// Only the exact word is special; anything else has to convert to a number.
uint64_t LimitFrom(Json::Value const& value) {
  if (value.isString() && value.asString() == "unlimited") return ResourceLimit::kUnlimited;
  return value.asUInt64();
}

Json::Value CredentialsToJson(ProcessCredentials const& process) {
  Json::Value json(Json::objectValue);
  json["uid"] = process.uid;
  json["gid"] = process.gid;
  Json::Value& groups = json["groups"] = Json::Value(Json::arrayValue);
  for (long group : process.groups) groups.append(group);
  json["no_new_privs"] = process.noNewPrivs;
  json["dumpable"] = process.dumpable;
  Json::Value& limits = json["limits"] = Json::Value(Json::objectValue);
  // Limits are keyed by name, so of two entries with the same name the later one replaces the
  // earlier.
  for (ResourceLimit const& limit : process.limits) {
    Json::Value& entry = limits[limit.name] = Json::Value(Json::objectValue);
    entry["soft"] = LimitValue(limit.soft);
    entry["hard"] = LimitValue(limit.hard);
  }
  return json;
}

void CredentialsFromJson(Json::Value const& json, ProcessCredentials& process) {
  process.uid = static_cast<long>(Int64Member(json, "uid"));
  process.gid = static_cast<long>(Int64Member(json, "gid"));
  Json::Value groups;
  // The local value itself serves as the holder here, so the array stays alive for the loop below.
  Member(json, "groups", groups);
  if (!groups.isArray()) throw Json::TypeError("groups is no array");
  // Cleared first because the caller may pass a status that was filled before; push_back would add
  // to the old groups.
  process.groups.clear();
  for (size_t i = 0; i < groups.size(); ++i) process.groups.push_back(static_cast<long>(groups[static_cast<int>(i)].asInt64()));
  Json::Value holder;
  process.noNewPrivs = Member(json, "no_new_privs", holder).asBool();
  process.dumpable = Member(json, "dumpable", holder).asBool();
  Json::Value limits;
  Member(json, "limits", limits);
  process.limits.clear();
  // The limits come back in the order in which the JSON object lists its names, which need not be
  // the order they were written in.
  for (std::string const& name : limits.getMemberNames()) {
    Json::Value const entry = limits.get(name.c_str(), Json::Value());
    ResourceLimit limit;
    limit.name = name;
    // The holder can be reused on the next line because LimitFrom has already returned a plain
    // number.
    limit.soft = LimitFrom(Member(entry, "soft", holder));
    limit.hard = LimitFrom(Member(entry, "hard", holder));
    process.limits.push_back(limit);
  }
}

std::string LimitText(uint64_t value) {
  return value == ResourceLimit::kUnlimited ? "unlimited" : std::to_string(value);
}

// ---- the queues: the dispatcher's oldest connection, the kernel's listen queues ----

Json::Value KnownOrNull(int64_t value) {
  // Negative stands for "not known" in memory and becomes null in JSON, so that a reader does not
  // take -1 for a measurement. QueueFromJson and HandoffFromJson map null back to -1.
  return value < 0 ? Json::Value() : Json::Value(static_cast<long>(value));
}

Json::Value QueueWaitToJson(QueueWaitHistogram const& wait) {
  Json::Value json(Json::objectValue);
  // The bounds are sent for other readers of the JSON; QueueWaitFromJson does not compare them and
  // checks only the number of counts.
  Json::Value& bounds = json["bounds_ms"] = Json::Value(Json::arrayValue);
  for (int64_t bound : QueueWaitHistogram::kBoundsMs) bounds.append(static_cast<long>(bound));
  Json::Value& counts = json["counts"] = Json::Value(Json::arrayValue);
  for (uint64_t n : wait.counts) counts.append(static_cast<unsigned long>(n));
  json["sum_us"] = static_cast<unsigned long>(wait.sumMicros);
  return json;
}

// Throws Json::TypeError for a member of the wrong kind, or counts of another length.
void QueueWaitFromJson(Json::Value const& queue, QueueWaitHistogram& wait) {
  // Reset before the check for the member, so that a status without "wait" ends with `measured`
  // false even if the object held a histogram before.
  wait = QueueWaitHistogram();
  if (!queue.isMember("wait")) return;
  Json::Value json;
  Member(queue, "wait", json);
  Json::Value counts;
  Member(json, "counts", counts);
  // Counts are matched to buckets by position alone, so an array of another length cannot be
  // assigned to them.
  if (!counts.isArray() || counts.size() != wait.counts.size()) throw Json::TypeError("wait counts");
  for (size_t i = 0; i < wait.counts.size(); ++i) wait.counts[i] = counts[static_cast<int>(i)].asUInt64();
  wait.sumMicros = UInt64Member(json, "sum_us");
  // Set last: if a member above throws, the histogram stays marked as not measured.
  wait.measured = true;
}

Json::Value QueueToJson(ServerStatus const& status) {
  Json::Value queue(Json::objectValue);
  queue["oldest_queued_ms"] = static_cast<long>(status.oldestQueuedAgeMs);
  Json::Value& listen = queue["listen"] = Json::Value(Json::arrayValue);
  for (ListenQueueStatus const& socket : status.listenQueues) {
    Json::Value entry(Json::objectValue);
    entry["address"] = socket.address;
    entry["depth"] = KnownOrNull(socket.depth);
    entry["limit"] = KnownOrNull(socket.limit);
    entry["source"] = socket.source;
    listen.append(std::move(entry));
  }
  // Left out rather than sent as zeros, so that the reader can tell "not measured" from "no
  // connection has waited yet".
  if (status.queueWait.measured) queue["wait"] = QueueWaitToJson(status.queueWait);
  return queue;
}

// Throws Json::TypeError for a member of the wrong kind.
void QueueFromJson(Json::Value const& json, ServerStatus& status) {
  // The member is optional; without it the queue fields keep the values the caller's status came
  // with.
  if (!json.isMember("queue")) return;
  Json::Value queue;
  Member(json, "queue", queue);
  status.oldestQueuedAgeMs = Int64Member(queue, "oldest_queued_ms");
  Json::Value listen;
  Member(queue, "listen", listen);
  if (!listen.isArray()) throw Json::TypeError("listen is no array");
  // Replaces any earlier entries and sizes the list once, so the loop can fill each one in place.
  status.listenQueues.assign(listen.size(), ListenQueueStatus());
  for (size_t i = 0; i < listen.size(); ++i) {
    // A reference into `listen`, which lives until the function returns.
    Json::Value const& entry = listen[static_cast<int>(i)];
    ListenQueueStatus& socket = status.listenQueues[i];
    Json::Value holder;
    socket.address = Member(entry, "address", holder).asString();
    socket.depth = Member(entry, "depth", holder).isNull() ? -1 : holder.asInt64();
    socket.limit = Member(entry, "limit", holder).isNull() ? -1 : holder.asInt64();
    socket.source = Member(entry, "source", holder).asString();
  }
  QueueWaitFromJson(queue, status.queueWait);
}

void WriteQueueMetrics(ServerStatus const& status, MetricsWriter& out) {
  out.Family("zantdaemon_oldest_queued_age_seconds", "gauge",
             "Time the oldest accepted connection has waited for a worker (0: none queued).");
  // Metrics are given in seconds, the base unit: 2500 ms becomes 2.5.
  out.Sample(static_cast<double>(status.oldestQueuedAgeMs) / 1000.0);
  // The pointer to member lets one loop write both families, which differ only in name, help and
  // field.
  struct Figure {
    char const* name;
    char const* help;
    int64_t ListenQueueStatus::*field;
  };
  static constexpr Figure kFigures[] = {
      {"zantdaemon_listen_queue_depth", "Connections in the kernel's accept queue of a listening socket.",
       &ListenQueueStatus::depth},
      {"zantdaemon_listen_queue_limit", "The kernel's limit of a listening socket's accept queue.",
       &ListenQueueStatus::limit},
  };
  // The loop over figures is the outer one because the format wants all samples of a family
  // together below its HELP and TYPE lines. A socket whose figure is unknown gets no sample rather
  // than a -1.
  for (Figure const& figure : kFigures) {
    out.Family(figure.name, "gauge", figure.help);
    for (ListenQueueStatus const& socket : status.listenQueues)
      if (socket.*figure.field >= 0) out.Sample(socket.*figure.field, "listener=\"" + EscapeLabel(socket.address) + '"');
  }
}

void WriteShedAndWaitMetrics(ServerStatus const& status, MetricsWriter& out) {
  out.Family("zantdaemon_connections_shed_total", "counter", "Connections shed unserved, by reason.");
  // The same two counters also appear as families of their own through the counter loop in
  // StatusToMetricsText; here they share one family, so a query can sum over the reasons.
  out.Sample(status.counters[kQueueTimeoutSheds], "reason=\"queue_timeout\"");
  out.Sample(status.counters[kResourceLimitSheds], "reason=\"resource_limit\"");
  QueueWaitHistogram const& wait = status.queueWait;
  // Without a measurement the whole family is left out, since an empty histogram would look like a
  // queue nobody waited in.
  if (!wait.measured) return;
  out.Family("zantdaemon_queue_wait_seconds", "histogram",
             "Time accepted connections waited for a worker, from their queueing to the hand-over.");
  // Each wait is recorded in one bucket only, but the format expects every bucket to include the
  // ones before it: recorded counts of 3, 2 and 1 are written as 3, 5 and 6.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < QueueWaitHistogram::kBoundsMs.size(); ++i) {
    cumulative += wait.counts[i];
    char bound[32];
    // %g drops trailing zeros, so 5 ms reads le="0.005" and 1000 ms reads le="1". The text
    // identifies the series, so another format would start new ones.
    snprintf(bound, sizeof bound, "le=\"%g\"", static_cast<double>(QueueWaitHistogram::kBoundsMs[i]) / 1000.0);
    out.SampleOf("_bucket", cumulative, bound);
  }
  // Adds the waits beyond the last bound. The "+Inf" bucket and "_count" must be equal, which
  // holds because both are written from this one sum.
  cumulative += wait.counts.back();
  out.SampleOf("_bucket", cumulative, "le=\"+Inf\"");
  // Microseconds to seconds.
  out.SampleOf("_sum", static_cast<double>(wait.sumMicros) / 1e6);
  out.SampleOf("_count", cumulative);
}

void WriteQueueLines(ServerStatus const& status, std::ostream& out) {
  out << "oldest queued " << status.oldestQueuedAgeMs << " ms";
  for (ListenQueueStatus const& socket : status.listenQueues) {
    out << "; listen queue " << socket.address << ' ';
    // An unknown depth suppresses the limit as well; a known depth with an unknown limit is
    // printed alone, as "3" instead of "3/128".
    if (socket.depth < 0) {
      out << "unknown";
    } else {
      out << socket.depth;
      if (socket.limit >= 0) out << '/' << socket.limit;
    }
  }
  out << '\n';
  QueueWaitHistogram const& wait = status.queueWait;
  uint64_t const handed = wait.Count();
  // Besides hiding an empty line, this keeps the mean below from dividing by 0.
  if (!wait.measured || handed == 0) return;
  // The bucket bound under which 99 % of the waits fall ("> 5000" beyond the last).
  uint64_t seen = 0;
  // Compares seen * 100 with handed * 99 to stay in whole numbers. For counts 190, 7 and 3 the
  // target is 200 * 99 = 19800: 19000 and 19700 fall short, 20000 does not, so the third bucket is
  // taken. The size test comes first and ends the walk before the unbounded bucket is added.
  size_t p99 = 0;
  while (p99 < QueueWaitHistogram::kBoundsMs.size() && (seen += wait.counts[p99]) * 100 < handed * 99) ++p99;
  // The first division is in whole microseconds, the second in floating point: 25007 us over 10
  // waits is 2500 us, printed as 2.5 ms.
  out << "queue wait: " << handed << " handed over, mean " << wait.sumMicros / handed / 1000.0 << " ms, p99 ";
  // p99 equal to the number of bounds means that the walk passed them all, so only a lower bound
  // can be given.
  if (p99 < QueueWaitHistogram::kBoundsMs.size()) {
    out << "<= " << QueueWaitHistogram::kBoundsMs[p99] << " ms\n";
  } else {
    out << "> " << QueueWaitHistogram::kBoundsMs.back() << " ms\n";
  }
}

// ---- hand-offs to a successor ----

Json::Value HandoffToJson(HandoffStatus const& handoff) {
  // Written even when hand-off is disabled, with `enabled` saying so; only the time to ready can
  // be null, while no successor has been ready.
  Json::Value json(Json::objectValue);
  json["enabled"] = handoff.enabled;
  json["running"] = handoff.running;
  json["started"] = static_cast<unsigned long>(handoff.started);
  json["completed"] = static_cast<unsigned long>(handoff.completed);
  json["rolled_back"] = static_cast<unsigned long>(handoff.rolledBack);
  json["descriptors_passed"] = static_cast<unsigned long>(handoff.descriptorsPassed);
  json["last_time_to_ready_ms"] = KnownOrNull(handoff.lastTimeToReadyMs);
  json["last_roll_back_reason"] = handoff.lastRollBackReason;
  return json;
}

// Throws Json::TypeError for a member of the wrong kind; a server without hand-off sends none.
void HandoffFromJson(Json::Value const& json, ServerStatus& status) {
  if (!json.isMember("handoff")) return;
  Json::Value handoff;
  Member(json, "handoff", handoff);
  Json::Value holder;
  // Filled in place, so a member that throws leaves the earlier ones already changed;
  // StatusFromJson's false covers that.
  HandoffStatus& out = status.handoff;
  out.enabled = Member(handoff, "enabled", holder).asBool();
  out.running = Member(handoff, "running", holder).asBool();
  out.started = UInt64Member(handoff, "started");
  out.completed = UInt64Member(handoff, "completed");
  out.rolledBack = UInt64Member(handoff, "rolled_back");
  out.descriptorsPassed = UInt64Member(handoff, "descriptors_passed");
  out.lastTimeToReadyMs = Member(handoff, "last_time_to_ready_ms", holder).isNull() ? -1 : holder.asInt64();
  out.lastRollBackReason = Member(handoff, "last_roll_back_reason", holder).asString();
}

// Written for servers with hand-off disabled too, so the series exist from the start and a first
// hand-off shows as an increase.
void WriteHandoffMetrics(HandoffStatus const& handoff, MetricsWriter& out) {
  out.Family("zantdaemon_handoffs_total", "counter", "Hand-offs of the listening sockets to a successor, by result.");
  out.Sample(handoff.started, "result=\"started\"");
  out.Sample(handoff.completed, "result=\"completed\"");
  out.Sample(handoff.rolledBack, "result=\"rolled_back\"");
  out.Family("zantdaemon_handoff_descriptors_passed_total", "counter", "Listening sockets passed to successors.");
  out.Sample(handoff.descriptorsPassed);
  out.Family("zantdaemon_handoff_last_time_to_ready_seconds", "gauge",
             "Time the last successor took from its start to ready (-1: none was ready yet).");
  // The -1 is kept apart from the conversion, which would otherwise turn it into -0.001.
  out.Sample(handoff.lastTimeToReadyMs < 0 ? -1.0 : static_cast<double>(handoff.lastTimeToReadyMs) / 1000.0);
}

}  // namespace

// Names the Prometheus text exposition format, the one StatusToMetricsText produces; the two have
// to change together.
char const kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// The fallback covers a value outside the table. "unknown" is not a name WorkerStateFromName
// accepts, so such a status cannot be read back.
char const* WorkerStateName(WorkerState state) {
  for (StateName const& entry : kStateNames)
    if (entry.state == state) return entry.name;
  return "unknown";
}

// The match is exact, including case; on false `state` keeps its value.
bool WorkerStateFromName(std::string const& name, WorkerState& state) {
  for (StateName const& entry : kStateNames) {
    if (name == entry.name) {
      state = entry.state;
      return true;
    }
  }
  return false;
}

char const* StatusCounterName(StatusCounter counter) {
  // The range check guards the array access against a value cast from elsewhere, and against
  // kStatusCounterCount itself.
  return counter < kStatusCounterCount ? kCounters[counter].name : "unknown";
}

StatusBounds BoundsOf(DaemonConfig const& config) {
  StatusBounds bounds;
  bounds.minWorker = config.GetMinWorkerNum();
  bounds.maxWorker = config.GetMaxWorkerNum();
  bounds.minFreeWorker = config.GetMinFreeWorkerNum();
  bounds.maxFreeWorker = config.GetMaxFreeWorkerNum();
  bounds.workerTimeout = config.GetWorkerTimeout();
  bounds.taskPerWorker = config.GetTaskPerWorker();
  bounds.taskPerWorkerJitter = config.GetTaskPerWorkerJitter();
  return bounds;
}

// Derives the counts from the worker list, which must be complete before the call. `queued` is
// left alone, because the list says nothing about waiting connections; whoever fills the status
// sets it.
void CountWorkers(ServerStatus& status) {
  PoolCounts& pool = status.pool;
  pool.total = status.workers.size();
  // Set back to 0 first, so that calling this again on the same status does not add up.
  pool.idle = pool.busy = pool.starting = pool.exiting = 0;
  for (WorkerStatus const& worker : status.workers) {
    // There is no default label, so that a compiler can warn when a new state is not handled here.
    switch (worker.state) {
      case WorkerState::kStarting:
        ++pool.starting;
        break;
      case WorkerState::kIdle:
        ++pool.idle;
        break;
      case WorkerState::kBusy:
        ++pool.busy;
        break;
      case WorkerState::kExiting:
        ++pool.exiting;
        break;
      // A stopped worker counts in `total` only, so the total can be larger than the sum of the
      // four states.
      case WorkerState::kStopped:
        break;
    }
  }
}

// The counterpart of StatusFromJson: a member added here without a table has to be added there by
// hand, and read as optional if older servers are still to be understood.
Json::Value StatusToJson(ServerStatus const& status) {
  Json::Value json(Json::objectValue);
  json["model"] = status.model;
  json["pid"] = status.pid;
  json["start_time"] = static_cast<long>(status.startTime);
  json["time"] = static_cast<long>(status.now);
  Json::Value& config = json["config"] = Json::Value(Json::objectValue);
  for (BoundInfo const& bound : kBounds) config[bound.name] = BoundValue(status.bounds, bound);
  Json::Value& pool = json["pool"] = Json::Value(Json::objectValue);
  for (PoolInfo const& count : kPoolCounts) pool[count.name] = status.pool.*count.field;
  Json::Value& workers = json["workers"] = Json::Value(Json::arrayValue);
  for (WorkerStatus const& worker : status.workers) {
    Json::Value entry(Json::objectValue);
    entry["id"] = worker.id;
    entry["pid"] = worker.pid;
    entry["state"] = WorkerStateName(worker.state);
    entry["tasks"] = static_cast<unsigned long>(worker.tasks);
    // Null while no task runs, which ReadWorker turns back into -1.
    entry["task_age"] =
        worker.currentTaskAge < 0 ? Json::Value() : Json::Value(static_cast<long>(worker.currentTaskAge));
    entry["last_change"] = static_cast<long>(worker.lastStateChange);
    workers.append(std::move(entry));
  }
  Json::Value& counters = json["counters"] = Json::Value(Json::objectValue);
  for (size_t i = 0; i < kStatusCounterCount; ++i)
    counters[kCounters[i].name] = static_cast<unsigned long>(status.counters[i]);
  // These three are always written, although the reader accepts a status without them.
  json["process"] = CredentialsToJson(status.process);
  json["queue"] = QueueToJson(status);
  json["handoff"] = HandoffToJson(status.handoff);
  return json;
}

// On false the status may be partly overwritten, since members are stored as they are read; the
// caller must not use it. Members it does not know are ignored.
bool StatusFromJson(Json::Value const& json, ServerStatus& status) {
  // The helpers report a missing member, a wrong kind or an unknown state by throwing
  // Json::TypeError, so a single handler turns them all into false.
  try {
    Json::Value holder;
    status.model = Member(json, "model", holder).asString();
    status.pid = static_cast<long>(Int64Member(json, "pid"));
    status.startTime = Int64Member(json, "start_time");
    status.now = Int64Member(json, "time");
    Json::Value config;
    Member(json, "config", config);
    for (BoundInfo const& bound : kBounds) {
      // Reads with the signedness of the field, so a negative worker_timeout is kept as sent.
      if (bound.signedField != nullptr) {
        status.bounds.*bound.signedField = static_cast<long>(Int64Member(config, bound.name));
      } else {
        status.bounds.*bound.unsignedField = static_cast<unsigned long>(UInt64Member(config, bound.name));
      }
    }
    Json::Value pool;
    Member(json, "pool", pool);
    for (PoolInfo const& count : kPoolCounts)
      status.pool.*count.field = static_cast<unsigned long>(UInt64Member(pool, count.name));
    Json::Value workers;
    Member(json, "workers", workers);
    if (!workers.isArray()) return false;
    // Drops the workers of an earlier read and gives ReadWorker default entries to fill in place.
    status.workers.assign(workers.size(), WorkerStatus());
    for (size_t i = 0; i < workers.size(); ++i) ReadWorker(workers[static_cast<int>(i)], status.workers[i]);
    Json::Value counters;
    Member(json, "counters", counters);
    // Every counter in the table is required: a single one missing makes the whole read fail.
    for (size_t i = 0; i < kStatusCounterCount; ++i) status.counters[i] = UInt64Member(counters, kCounters[i].name);
    // Newer than the members above: a server that predates it sends none.
    if (json.isMember("process")) CredentialsFromJson(json.get("process", Json::Value()), status.process);
    // Both look for their own member first and return without a change when it is absent.
    QueueFromJson(json, status);
    HandoffFromJson(json, status);
  } catch (Json::TypeError const&) {
    return false;
  }
  return true;
}

// The model goes to the writer once and is added to each sample. Nothing is measured here: the
// text depends only on the status passed in.
std::string StatusToMetricsText(ServerStatus const& status) {
  MetricsWriter out(status.model);
  out.Family("zantdaemon_start_time_seconds", "gauge", "When the server started, in seconds since the epoch.");
  out.Sample(status.startTime);
  out.Family("zantdaemon_workers", "gauge", "Workers of the pool by state.");
  // Counted from the workers rather than taken from `pool`, which has no figure for stopped ones.
  // Each state gets a sample, even at 0, so that no series vanishes when its last worker changes
  // state.
  size_t byState[kWorkerStateCount] = {};
  for (WorkerStatus const& worker : status.workers) ++byState[static_cast<size_t>(worker.state)];
  for (StateName const& entry : kStateNames)
    out.Sample(byState[static_cast<size_t>(entry.state)], std::string("state=\"") + entry.name + '"');
  out.Family("zantdaemon_queued_connections", "gauge", "Accepted connections waiting for a worker.");
  // Comes from the pool counts as the caller filled them; the worker list cannot supply it.
  out.Sample(status.pool.queued);
  out.Family("zantdaemon_oldest_task_age_seconds", "gauge", "Age of the longest-running current task (0: none).");
  out.Sample(OldestTaskAge(status));
  out.Family("zantdaemon_config", "gauge", "The configured pool bounds, by setting.");
  for (BoundInfo const& bound : kBounds)
    out.Sample(BoundValue(status.bounds, bound), std::string("setting=\"") + bound.name + '"');
  // Each counter is a family of its own with a single sample, so its HELP and TYPE lines are
  // written inside the loop.
  for (size_t i = 0; i < kStatusCounterCount; ++i) {
    out.Family(std::string("zantdaemon_") + kCounters[i].name + "_total", "counter", kCounters[i].help);
    out.Sample(status.counters[i]);
  }
  WriteQueueMetrics(status, out);
  WriteShedAndWaitMetrics(status, out);
  WriteHandoffMetrics(status.handoff, out);
  return out.Text();
}

std::string FormatStatusTable(ServerStatus const& status) {
  std::ostringstream out;
  PoolCounts const& pool = status.pool;
  StatusBounds const& bounds = status.bounds;
  // The uptime is taken against the time stored in the status, not the local clock, so a table
  // printed later or elsewhere still describes the moment of the snapshot.
  out << status.model << " server, pid " << status.pid << ", up " << Duration(status.now - status.startTime) << '\n';
  out << "workers " << pool.total << ": " << pool.idle << " idle, " << pool.busy << " busy, " << pool.starting
      << " starting, " << pool.exiting << " exiting; " << pool.queued << " queued\n";
  out << "bounds: workers " << bounds.minWorker << ".." << bounds.maxWorker << ", free " << bounds.minFreeWorker << ".."
      << bounds.maxFreeWorker << ", timeout " << bounds.workerTimeout << "s, tasks per worker " << bounds.taskPerWorker;
  // Printed as a range added to the quota, for example "100 + 0..20", and left out when there is
  // no jitter.
  if (bounds.taskPerWorkerJitter != 0) out << " + 0.." << bounds.taskPerWorkerJitter;
  out << '\n';
  WriteQueueLines(status, out);
  // Four counters to a line: nothing before the first, a line break before indexes 4, 8, 12 and
  // 16, a comma otherwise. The labels count on this, as "replaced: quota" at index 8 opens a line
  // and the short labels after it continue it.
  for (size_t i = 0; i < kStatusCounterCount; ++i)
    out << (i == 0 ? "" : i % 4 == 0 ? "\n" : ", ") << kCounters[i].label << ' ' << status.counters[i];
  out << '\n';
  ProcessCredentials const& process = status.process;
  // A negative uid marks credentials that are not known, and the whole line is then left out.
  if (process.uid >= 0) {
    out << "process: uid " << process.uid << ", gid " << process.gid << ", groups";
    if (process.groups.empty()) out << " none";
    for (size_t i = 0; i < process.groups.size(); ++i) out << (i == 0 ? " " : ",") << process.groups[i];
    out << (process.noNewPrivs ? ", no_new_privs" : "") << (process.dumpable ? ", dumpable" : "");
    for (ResourceLimit const& limit : process.limits)
      out << "; " << limit.name << ' ' << LimitText(limit.soft) << '/' << LimitText(limit.hard);
    out << '\n';
  }
  HandoffStatus const& handoff = status.handoff;
  // Also shown when hand-off is disabled but some were started, so that their results stay
  // visible.
  if (handoff.enabled || handoff.started != 0) {
    out << "hand-offs: started " << handoff.started << ", completed " << handoff.completed << ", rolled back "
        << handoff.rolledBack << ", descriptors passed " << handoff.descriptorsPassed;
    if (handoff.lastTimeToReadyMs >= 0) out << ", last ready after " << handoff.lastTimeToReadyMs << " ms";
    if (!handoff.lastRollBackReason.empty()) out << "; last roll-back: " << handoff.lastRollBackReason;
    out << (handoff.running ? "; one running" : "") << '\n';
  }
  out << '\n';
  // Holds one line at a time. The columns add up to 60 characters with the line feed, which leaves
  // room for values wider than their column; snprintf cuts anything beyond the buffer.
  char line[160];
  // The widths must match those in the row format below, or the headings no longer stand over
  // their columns.
  snprintf(line, sizeof line, "%6s %8s %-9s %10s %9s %12s\n", "ID", "PID", "STATE", "TASKS", "TASK AGE", "LAST CHANGE");
  out << line;
  for (WorkerStatus const& worker : status.workers) {
    // A change dated after the status's own time gives a negative difference, which Duration shows
    // as "-".
    std::string const since = Duration(status.now - worker.lastStateChange) + " ago";
    // The string returned by Duration is a temporary; it lives until the end of this full
    // expression, so its c_str() is valid during the call.
    snprintf(line, sizeof line, "%6ld %8ld %-9s %10" PRIu64 " %9s %12s\n", worker.id, worker.pid,
             WorkerStateName(worker.state), worker.tasks, Duration(worker.currentTaskAge).c_str(), since.c_str());
    out << line;
  }
  return out.str();
}

}  // namespace zantdaemon
