# The targets' ratios from the reference harness's results.tsv (round, tr, name, conc, rps, p50_us,
# p99_us, errors, ...): for each pair "server / yardstick", the median over rounds of the per-round ratio
# of req/s (and of p99 where the target has one), per transport and concurrency, with the verdict at the
# concurrencies the targets name (16 and 64).
#
#   awk -F'\t' -f bench/ratios.awk results.tsv
function med(s,   a, n, i, j, t) {
  n = split(s, a, " ")
  for (i = 2; i <= n; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  return n ? (n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2) : 0
}
BEGIN {
  # server, yardstick, least req/s ratio ("-": no target, the row only informs), most p99 ratio (0: none).
  # The rows without a target: each model beside the hand-written server of its own design that makes
  # the calls the model cannot do without, and what that server reaches beside the target's yardstick.
  np = split("zd-spm-P1 raw-accept-P1 0.95 1.5|zd-threads-P1 raw-threads-P1 0.9 0|zd-processes-P1 zd-threads-P1 0.6 0|" \
             "zd-spm-P1 hand-prefork-floor-P1 - 0|hand-prefork-floor-P1 raw-accept-P1 - 0|" \
             "zd-processes-P1 hand-handoff-P1 - 0|hand-handoff-P1 raw-threads-P1 - 0|" \
             "zd-threads-P1 hand-threads-floor-P1 - 0|hand-threads-floor-P1 raw-threads-P1 - 0|" \
             "zd-processes-P1 hand-handoff-floor-P1 - 0|hand-handoff-floor-P1 hand-handoff-P1 - 0", pairs, "|")
}
/^#/ || $1 == "round" { next }
{
  rps[$1, $2, $3, $4] = $5; p99[$1, $2, $3, $4] = $7
  rounds[$1] = 1; if (!($4 in cs)) { cs[$4] = 1; conc[++nc] = $4 }
  trs[$2] = 1
}
END {
  print "| server / yardstick | transport | " hdr(" req/s x") " | " hdr(" p99 x") " | target at c = 16, 64 |"
  printf "|---|---|"; for (c = 1; c <= 2 * nc; c++) printf "---:|"; print "---|"
  for (p = 1; p <= np; p++) {
    split(pairs[p], q, " ")
    for (t = 1; t <= 2; t++) {
      tr = t == 1 ? "unix" : "tcp"; if (!(tr in trs)) continue
      line = sprintf("| %s / %s | %s |", q[1], q[2], tr); ok = 1; seen = 0; lat = ""
      for (c = 1; c <= nc; c++) {
        rs = ""; ls = ""
        for (r in rounds) {
          a = r SUBSEP tr SUBSEP q[1] SUBSEP conc[c]; b = r SUBSEP tr SUBSEP q[2] SUBSEP conc[c]
          if ((a in rps) && (b in rps) && rps[b] > 0) rs = rs " " rps[a] / rps[b]
          if ((a in p99) && (b in p99) && p99[b] > 0) ls = ls " " p99[a] / p99[b]
        }
        if (rs == "") { line = line " - |"; lat = lat " - |"; continue }
        x = med(rs); y = med(ls); seen = 1
        line = line sprintf(" %.2f |", x); lat = lat sprintf(" %.2f |", y)
        if (q[3] != "-" && (conc[c] == 16 || conc[c] == 64)) {
          if (x < q[3]) ok = 0
          if (q[4] > 0 && y > q[4]) ok = 0
        }
      }
      if (!seen) continue
      if (q[3] == "-") { print line lat " (no target) |"; continue }
      goal = sprintf(">= %s x", q[3]) (q[4] > 0 ? sprintf(", p99 <= %s x", q[4]) : "")
      print line lat sprintf(" %s: %s |", goal, ok ? "met" : "not met")
    }
  }
}
function hdr(what,   c, s) { s = ""; for (c = 1; c <= nc; c++) s = s (c > 1 ? " | " : "") "c=" conc[c] what; return s }
