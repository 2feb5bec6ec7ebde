# The scaling tables of docs/performance.md from the harness's results of several core counts, each
# results.tsv line prefixed with its number of server cores (bench/compare.sh with CORES does that):
# cores, round, tr, name, conc, rps, p50_us, p99_us, errors, srv_busy, srv_usr, srv_sys, srv_si, load_busy.
#
#   awk -F'\t' -f bench/scaling.awk scaling.tsv              the req/s table and the targets' ratios
#   awk -F'\t' -v dat=64 -f bench/scaling.awk scaling.tsv    gnuplot data: median req/s at c = 64
#
# req/s are medians over rounds, with the medians of the server cores' and the load cores' busy shares;
# ratios are medians of per-round ratios (the noise of one round does not decide them).
function med(s,   a, n, i, j, t) {
  n = split(s, a, " ")
  for (i = 2; i <= n; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  return n ? (n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2) : 0
}
function k(v) { return v >= 100000 ? sprintf("%.0fk", v / 1000) : sprintf("%.1fk", v / 1000) }
function add(list, v) { return list == "" ? v : list " " v }
function sorted(set, out,   n, x, i, j, t) {
  n = 0
  for (x in set) out[++n] = x
  for (i = 2; i <= n; i++) { t = out[i]; for (j = i - 1; j >= 1 && out[j] + 0 > t + 0; j--) out[j + 1] = out[j]; out[j + 1] = t }
  return n
}
BEGIN {
  nn = split("raw-accept-P1 raw-floor-P1 raw-threads-P1 nginx-P1 zd-spm-P1 zd-threads-P1 zd-threads-par-P1 " \
             "zd-processes-P1 zd-processes-par-P1 zd-processes-mon-P1 zd-processes-monpar-P1 hand-handoff-P1 hand-handoff-par-P1 hand-prefork-floor-P1 " \
             "hand-threads-floor-P1 hand-threads-floor-par-P1 hand-handoff-floor-P1 hand-handoff-floor-par-P1", names, " ")
  # server, yardstick, target (least ratio; "-": none, the row informs), the concurrencies it holds at,
  # the least number of server cores it holds at (nginx is a yardstick from 4 cores on). The hand-...-floor
  # servers make the calls the model's design cannot do without: each model beside the floor of its own
  # design, and, without a target, what those calls cost beside the bare hand-written design.
  np = split("zd-spm-P1 raw-floor-P1 0.95 all 0|zd-threads-P1 raw-threads-P1 0.9 1 0|" \
             "zd-threads-P1 nginx-P1 0.9 16+ 4|zd-threads-par-P1 nginx-P1 0.9 16+ 4|" \
             "zd-threads-par-P1 zd-threads-P1 - all 0|zd-processes-P1 hand-handoff-P1 0.9 all 0|" \
             "zd-processes-P1 hand-handoff-par-P1 0.9 all 0|zd-processes-par-P1 hand-handoff-par-P1 0.9 all 0|" \
             "zd-processes-mon-P1 hand-handoff-par-P1 0.9 all 0|zd-processes-monpar-P1 hand-handoff-par-P1 0.9 all 0|" \
             "zd-processes-mon-P1 zd-processes-P1 - all 0|" \
             "hand-handoff-par-P1 hand-handoff-P1 - all 0|" \
             "zd-threads-P1 hand-threads-floor-P1 0.9 1 0|zd-threads-par-P1 hand-threads-floor-par-P1 0.9 16+ 4|" \
             "zd-processes-P1 hand-handoff-floor-P1 0.9 all 0|zd-processes-mon-P1 hand-handoff-floor-par-P1 0.9 all 0|" \
             "zd-processes-monpar-P1 hand-handoff-floor-par-P1 0.9 all 0|zd-processes-par-P1 hand-handoff-floor-par-P1 0.9 all 0|" \
             "hand-threads-floor-P1 raw-threads-P1 - all 0|hand-threads-floor-par-P1 nginx-P1 - all 0|" \
             "hand-handoff-floor-par-P1 hand-handoff-par-P1 - all 0", pairs, "|")
}
/^#/ || $2 == "round" { next }
{
  key = $1 SUBSEP $3 SUBSEP $4 SUBSEP $5
  rps[key] = add(rps[key], $6); busy[key] = add(busy[key], $10); load[key] = add(load[key], $14)
  one[$1, $2, $3, $4, $5] = $6
  cores[$1] = 1; trs[$3] = 1; concs[$5] = 1; rounds[$2] = 1; seen[$4] = 1
}
END {
  nc = sorted(cores, C); nk = sorted(concs, K); nr = sorted(rounds, R)
  if (dat != "") {
    for (t = 1; t <= 2; t++) {
      tr = t == 1 ? "unix" : "tcp"
      for (i = 1; i <= nn; i++) {
        if (!((C[1], tr, names[i], dat) in rps)) continue
        printf "# %s %s\n", tr, names[i]
        for (c = 1; c <= nc; c++) if ((C[c], tr, names[i], dat) in rps) printf "%s %.0f\n", C[c], med(rps[C[c], tr, names[i], dat])
        printf "\n\n"
      }
    }
    exit
  }
  for (t = 1; t <= 2; t++) {
    tr = t == 1 ? "unix" : "tcp"
    printf "#### req/s by server cores, %s (median over rounds; server busy %% / load busy %%)\n\n", tr == "unix" ? "unix socket" : "TCP"
    printf "| server | c |"; for (c = 1; c <= nc; c++) printf " %s cores |", C[c]; print ""
    printf "|---|---:|"; for (c = 1; c <= nc; c++) printf "---:|"; print ""
    for (i = 1; i <= nn; i++) for (j = 1; j <= nk; j++) {
      if (!((C[1], tr, names[i], K[j]) in rps)) continue
      printf "| %s | %s |", names[i], K[j]
      for (c = 1; c <= nc; c++) {
        key = C[c] SUBSEP tr SUBSEP names[i] SUBSEP K[j]
        if (key in rps) printf " %s (%.0f / %.0f) |", k(med(rps[key])), med(busy[key]), med(load[key]); else printf " — |"
      }
      print ""
    }
    print ""
  }
  print "#### Ratios by server cores (median of per-round ratios of req/s)\n"
  printf "| server / yardstick | transport | cores |"; for (j = 1; j <= nk; j++) printf " c=%s |", K[j]; print " target |"
  printf "|---|---|---:|"; for (j = 1; j <= nk; j++) printf "---:|"; print "---|"
  for (p = 1; p <= np; p++) {
    split(pairs[p], q, " ")
    if (!(q[1] in seen) || !(q[2] in seen)) continue
    for (t = 1; t <= 2; t++) {
      tr = t == 1 ? "unix" : "tcp"
      for (c = 1; c <= nc; c++) {
        if (!((C[c], tr, q[1], K[1]) in rps) || !((C[c], tr, q[2], K[1]) in rps)) continue
        printf "| %s / %s | %s | %s |", q[1], q[2], tr, C[c]
        met = 1; judged = 0
        for (j = 1; j <= nk; j++) {
          s = ""
          for (r = 1; r <= nr; r++) {
            a = one[C[c], R[r], tr, q[1], K[j]]; b = one[C[c], R[r], tr, q[2], K[j]]
            if (a != "" && b + 0 > 0) s = add(s, a / b)
          }
          x = med(s)
          printf " %s |", s == "" ? "—" : sprintf("%.2f", x)
          inscope = q[4] == "all" || (q[4] == "1" && K[j] == 1) || (q[4] == "16+" && K[j] >= 16)
          if (q[3] != "-" && inscope && s != "") { judged = 1; if (x < q[3]) met = 0 }
        }
        if (q[3] == "-" || C[c] < q[5]) v = "(no target)"
        else if (!judged) v = "—"
        else v = ">= " q[3] " at c " (q[4] == "all" ? "all" : q[4] == "1" ? "= 1" : ">= 16") ": " (met ? "met" : "**not met**")
        print " " v " |"
      }
    }
  }
}
