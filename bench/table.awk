# The summary table of docs/performance.md from the reference harness's results.tsv: one row per server,
# median req/s over rounds at each concurrency, unix socket then TCP ("—" where a server has no such
# transport). Rows in the order of `order` (names separated by spaces), labelled from `labels`.
#
#   awk -F'\t' -f bench/table.awk results.tsv
function med(s,   a, n, i, j, t) {
  n = split(s, a, " ")
  for (i = 2; i <= n; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  return n ? (n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2) : 0
}
function k(v) { return v >= 100000 ? sprintf("%.0fk", v / 1000) : sprintf("%.1fk", v / 1000) }
BEGIN {
  n = split("raw-accept-P1|raw-threads-P1|nginx-P1|apache-prefork-P1|zd-spm-P1|zd-threads-P1|zd-processes-P1|hand-prefork-floor-P1|hand-handoff-P1|" \
            "hand-threads-floor-P1|hand-handoff-floor-P1", names, "|")
  split("hand-written prefork (N children blocking in accept)|hand-written thread pool (one acceptor, FIFO, workers)|" \
        "nginx, 2 workers|Apache prefork, 2 children|prefork manager|worker-pool daemon, thread workers|" \
        "worker-pool daemon, child-process workers|" \
        "hand-written prefork, with 2 setsockopt and 1 sigpending per connection|" \
        "hand-written child-process pool (one descriptor message and one done message per connection)|" \
        "hand-written thread pool, idle worker woken directly, with 2 setsockopt per connection|" \
        "hand-written child-process pool, with 2 setsockopt and 1 epoll_ctl per connection", labels, "|")
}
/^#/ || $1 == "round" { next }
{ rps[$2, $3, $4] = rps[$2, $3, $4] " " $5; if (!($4 in cs)) { cs[$4] = 1; conc[++nc] = $4 } }
END {
  head = ""; for (c = 1; c <= nc; c++) head = head (c > 1 ? " / " : "") conc[c]
  print "| req/s, c = " head " | unix socket | TCP |"
  print "|---|---|---|"
  for (i = 1; i <= n; i++) {
    line = "| " labels[i] " |"
    for (t = 1; t <= 2; t++) {
      tr = t == 1 ? "unix" : "tcp"; cell = ""
      for (c = 1; c <= nc; c++) {
        key = tr SUBSEP names[i] SUBSEP conc[c]
        if (!(key in rps)) { cell = ""; break }
        cell = cell (c > 1 ? " / " : "") k(med(rps[key]))
      }
      line = line " " (cell == "" ? "—" : cell) " |"
    }
    print line
  }
}
