# Turns the RESULT lines bench/run.sh collected into the markdown tables of docs/performance.md, with the
# ratios and targets of the benchmarks. Variables: quick (1: indicative run), servers, clients, transports.
#
# The interleaved slices of one configuration are combined robustly against bursts of outside load: the
# median slice for connections/s, p50, p99 and p99.9; the largest maximum and the sum of the errors.

function parse(line,    n, i, parts, kv) {
  delete f
  n = split(line, parts, " ")
  for (i = 2; i <= n; i++) {
    if (split(parts[i], kv, "=") == 2) f[kv[1]] = kv[2]
  }
}

function has_label(s,    key, parts) {
  for (key in runs) {
    split(key, parts, SUBSEP)
    if (parts[3] == s) return 1
  }
  return 0
}

# Median of vals[key, 1..n].
function median(vals, key, n,    i, j, t, a) {
  for (i = 1; i <= n; i++) a[i] = vals[key, i]
  for (i = 2; i <= n; i++) {
    t = a[i]
    for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]
    a[j + 1] = t
  }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}

function verdict(ok) { return ok ? "met" : "**missed**" }

function fmt(x) { return sprintf("%.0f", x) }

function ms(us) { return sprintf("%.1f", us / 1000) }

# Target rows: name, server, reference, minimum conn/s ratio, maximum p99 ratio (0: none).
function target_rows(t, c,    i, s, r, key, rkey, cr, pr, ok, okmax, line) {
  for (i = 1; i <= ntargets; i++) {
    s = tsrv[i]; r = tref[i]
    key = t SUBSEP c SUBSEP s; rkey = t SUBSEP c SUBSEP r
    if (!(key in runs) || !(rkey in runs)) continue
    cr = cps[key] / cps[rkey]
    pr = p99[key] / p99[rkey]
    ok = cr >= tmin[i]
    line = sprintf("| %s | %s | %s vs %s | %.2f (≥ %.1f: %s) |", t, c, s, r, cr, tmin[i], verdict(cr >= tmin[i]))
    if (tp99[i] > 0) {
      line = line sprintf(" %.2f (≤ %.1f: %s) |", pr, tp99[i], verdict(pr <= tp99[i]))
    } else {
      line = line " – |"
    }
    # A connect slower than 100 ms with fewer clients than the listen backlog is the kernel retrying a lost
    # SYN (1 s on TCP), not the server: no accept queue can be full. Shown, but not held against the server.
    okmax = (maxus[key] <= 100000 || slow[key] == slowc[key]) && errs[key] == 0
    line = line sprintf(" %s ms, %d errors", ms(maxus[key]), errs[key])
    if (slowc[key] > 0) line = line sprintf(" (%d of %d requests over 100 ms were TCP connects retried after a lost SYN)", slowc[key], slow[key])
    line = line sprintf(" (≤ 100 ms, 0: %s) |", verdict(okmax))
    print line
  }
}

BEGIN {
  ntargets = 3
  tsrv[1] = "worker";  tref[1] = "baseline_threads"; tmin[1] = 0.8; tp99[1] = 2.0
  tsrv[2] = "prefork"; tref[2] = "worker";           tmin[2] = 0.6; tp99[2] = 0
  tsrv[3] = "spm";     tref[3] = "baseline_prefork"; tmin[3] = 0.9; tp99[3] = 1.5
}

/^RESULT label=/ {
  parse($0)
  key = f["transport"] SUBSEP f["clients"] SUBSEP f["label"]
  r = ++runs[key]
  vcps[key, r] = f["cps"] + 0; v50[key, r] = f["p50_us"] + 0; v99[key, r] = f["p99_us"] + 0
  v999[key, r] = f["p999_us"] + 0
  if (f["max_us"] + 0 > maxus[key]) maxus[key] = f["max_us"] + 0
  errs[key] += f["errors"]
  slow[key] += f["slow"]; slowc[key] += f["slow_connect"]
  next
}

/^RESULT mode=hold/ {
  parse($0)
  nmem++
  mem[nmem] = sprintf("| %s | %d busy + %d queued (%d accepted: %s) | %d KiB | %d KiB | %d KiB | %.0f | %s |",
                      f["server"], f["busy"], f["hold"], f["opened"], f["accepted"] ? "all" : "NOT all",
                      f["rss_before_kib"], f["rss_after_kib"], f["growth_kib"],
                      f["opened"] > 0 ? f["growth_kib"] * 1024 / f["opened"] : 0,
                      f["server"] == "worker" ? verdict(f["growth_kib"] < 4096 && f["accepted"]) " (< 4 MiB)" : "reference")
  next
}

/^RESULT nofile=/ {
  parse($0)
  n = f["nofile"]
  cs_n[n]++; cs_sum[n] += f["ready_ms"]; cs_cpu[n] += f["child_cpu_ms"]
  if (!(n in cs_min) || f["ready_ms"] + 0 < cs_min[n]) cs_min[n] = f["ready_ms"] + 0
  if (f["ready_ms"] + 0 > cs_max[n]) cs_max[n] = f["ready_ms"] + 0
  next
}

/^RESULT mode=mastercpu/ {
  parse($0)
  mc[f["phase"]] = sprintf("| %s | %.1f s | %d ticks (%s/s) | %.3f %% | %s |", f["phase"], f["seconds"], f["ticks"],
                           f["clk_tck"], f["cpu_pct"], verdict(f["cpu_pct"] < 1.0) " (< 1 %)")
  next
}

END {
  for (key in runs) {
    cps[key] = median(vcps, key, runs[key])
    p50[key] = median(v50, key, runs[key]); p99[key] = median(v99, key, runs[key])
    p999[key] = median(v999, key, runs[key])
  }
  nt = split(transports, T, " "); nc = split(clients, C, " "); ns = split(servers, S, " ")
  note = quick ? " (quick run: indicative only; the targets are for 20 s runs)" : ""

  if (length(runs) > 0) {
    print "### Throughput and latency" note
    print ""
    print "| transport | C | server | conn/s | p50 µs | p99 µs | p99.9 µs | max ms | over 100 ms | errors | slices |"
    print "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"
    for (i = 1; i <= nt; i++) for (j = 1; j <= nc; j++) for (k = 1; k <= ns; k++) {
      key = T[i] SUBSEP C[j] SUBSEP S[k]
      if (!(key in runs)) continue
      printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %d | %d |\n", T[i], C[j], S[k], fmt(cps[key]), fmt(p50[key]),
             fmt(p99[key]), fmt(p999[key]), ms(maxus[key]),
             slow[key] (slowc[key] > 0 ? " (" slowc[key] " slow connect" (slowc[key] > 1 ? "s" : "") ")" : ""),
             errs[key], runs[key]
    }
    print ""
    print "### Targets" note
    print ""
    print "Slow connects: with fewer clients than the listen backlog (1024) no accept queue can fill, so a connect"
    print "over 100 ms is the kernel retrying a lost SYN on loopback (after 1 s), not the server; such requests are"
    print "shown but not counted against the 100 ms target."
    print ""
    print "| transport | C | pair | conn/s ratio | p99 ratio | slowest request of the server |"
    print "|---|---:|---|---|---|---|"
    for (i = 1; i <= nt; i++) for (j = 1; j <= nc; j++) target_rows(T[i], C[j])
    print ""
    for (i = 1; i <= ntargets; i++) {
      if (!has_label(tsrv[i]) || !has_label(tref[i])) {
        printf "- %s vs %s: pending (no results for %s)\n", tsrv[i], tref[i], has_label(tsrv[i]) ? tref[i] : tsrv[i]
        pending = 1
      }
    }
    if (pending) print ""
  }

  if (nmem > 0) {
    print "### Queued connections: memory"
    print ""
    print "| server | connections | VmRSS before | VmRSS after | growth | bytes/connection | target |"
    print "|---|---|---:|---:|---:|---:|---|"
    for (i = 1; i <= nmem; i++) print mem[i]
    print ""
  }

  if (length(cs_n) > 0) {
    print "### Process-mode child start-up (64 children)" (quick ? " (quick run: one repetition)" : "")
    print ""
    print "| open-file limit | runs | ready after, mean ms | min ms | max ms | children's CPU until ready, mean ms |"
    print "|---:|---:|---:|---:|---:|---:|"
    high = 0
    for (n in cs_n) {
      printf "| %s | %d | %.1f | %.1f | %.1f | %.1f |\n", n, cs_n[n], cs_sum[n] / cs_n[n], cs_min[n], cs_max[n],
             cs_cpu[n] / cs_n[n]
      if (n + 0 != 1024 && n + 0 > high) high = n + 0
    }
    if ((1024 in cs_n) && high > 0) {
      lo = cs_sum[1024] / cs_n[1024]
      hi = cs_sum[high] / cs_n[high]
      printf "\nMeasured ratio %d / 1,024: %.2f", high, hi / lo
      if (high >= 1048576) {
        printf " (< 2: %s)\n", verdict(hi / lo < 2)
      } else {
        # Closing descriptors costs CPU in proportion to the limit when done one number at a time: carry the
        # children's extra CPU per descriptor slot over to 1,048,576. Perfect parallelism over the CPUs gives
        # the lower bound of the extra wall time, none the upper bound.
        slope = (cs_cpu[high] / cs_n[high] - cs_cpu[1024] / cs_n[1024]) / (high - 1024)
        if (slope < 0) slope = 0
        extra = slope * (1048576 - 1024)
        par = nproc + 0 > 0 && nproc + 0 < 64 ? nproc + 0 : 64
        lower = lo + extra / par; upper = lo + extra
        printf ".\nExtrapolated to 1,048,576: the children would use %.0f ms more CPU in all; ready after %.0f to %.0f ms, ratio %.2f to %.2f (< 2: %s)\n",
               extra, lower, upper, lower / lo, upper / lo,
               upper / lo < 2 ? verdict(1) : (lower / lo >= 2 ? verdict(0) : "uncertain")
      }
    }
    print ""
  }

  if (length(mc) > 0) {
    print "### Prefork manager: the master's own CPU (pool steady)" (quick ? " (quick run: tick resolution is coarse)" : "")
    print ""
    print "| phase | duration | utime+stime | CPU of one core | target |"
    print "|---|---:|---:|---:|---|"
    if ("idle" in mc) print mc["idle"]
    if ("load" in mc) print mc["load"]
    print ""
  }
}
