# bench/overhead's figures from its samples: lines "SNAPSHOT KIND INDEX
# main|other TID NS WAIT RUNS" (kind c a slot's vmcarrier, f a floor, w the pidfd
# waiter; kind t holds the snapshot's time in place of NS). Every figure is
# microseconds of CPU per second; the floor of a step is the median of the
# floors' costs in that step, and a slot's excess its cost minus that.
# Variables: builds (slot k runs build k % builds), slots, nfloors, steps,
# shell_us (the shell loop's us/s, -1 without peers), protocols and protocol_forms
# (the number of protocol programs, kind p, and their forms, comma separated).
$2 == "t" { when[$1] = $6; next }
{
  key = $2 SUBSEP $3
  procs[key] = 1
  # A thread counts from its first snapshot; one that ended is left out.
  id = key SUBSEP $5
  if (id in last_ns) {
    d = $6 - last_ns[id]
    r = $8 - last_runs[id]
    cost[key, $1, $4] += d
    runs[key, $1, $4] += r
  }
  last_ns[id] = $6
  last_runs[id] = $8
}

function sort(a, n,    i, j, v) {
  for (i = 2; i <= n; i++) {
    v = a[i]
    for (j = i - 1; j >= 1 && a[j] > v; j--) a[j + 1] = a[j]
    a[j + 1] = v
  }
}
function median(a, n) {
  sort(a, n)
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
# Per second over steps from (exclusive) to to (inclusive): the part of
# process key ("main", "other" or "all").
function us(key, from, to, part,    s, ns) {
  ns = 0
  for (s = from + 1; s <= to; s++) {
    if (part != "other") ns += cost[key, s, "main"]
    if (part != "main") ns += cost[key, s, "other"]
  }
  return ns / 1000 / (when[to] - when[from])
}
function run_count(key, from, to, part,    s, n) {
  n = 0
  for (s = from + 1; s <= to; s++) n += runs[key, s, part]
  return n
}
function floor_median(from, to, part,    j, a) {
  for (j = 0; j < nfloors; j++) a[j + 1] = us("f" SUBSEP j, from, to, part)
  return median(a, nfloors)
}
# The mean excess of build b's slots over the floor, in steps from to to.
function build_excess(b, from, to, part,    k, n, sum, f) {
  f = floor_median(from, to, part)
  n = sum = 0
  for (k = b; k < slots; k += builds) {
    sum += us("c" SUBSEP k, from, to, part) - f
    n++
  }
  return n ? sum / n : 0
}
function range_text(a, n,    lo, hi, i) {
  sort(a, n)
  return sprintf("median %.1f, range %.1f to %.1f", median(a, n), a[1], a[n])
}

END {
  s = when[steps] - when[0]
  # The floors, one by one over the whole window, and step by step.
  for (j = 0; j < nfloors; j++) fl[j + 1] = us("f" SUBSEP j, 0, steps, "all")
  fmed = median(fl, nfloors)
  line = ""
  for (j = 1; j <= nfloors; j++) line = line sprintf(" %.1f", fl[j])
  for (i = 1; i <= steps; i++) fs[i] = floor_median(i - 1, i, "all")
  printf "floors: %d, us/s each over the window:%s; median %.1f, spread %.1f; median floor step by step %s\n",
         nfloors, line, fmed, fl[nfloors] - fl[1], range_text(fs, steps)
  fmain = floor_median(0, steps, "main"); fother = floor_median(0, steps, "other")
  worst = ""
  for (k = 0; k < slots; k++) {
    key = "c" SUBSEP k
    c = us(key, 0, steps, "all"); cm = us(key, 0, steps, "main"); co = us(key, 0, steps, "other")
    rm = run_count(key, 0, steps, "main"); ro = run_count(key, 0, steps, "other")
    x = c - fmed
    if (worst == "" || x > worst) worst = x
    printf "slot %d against the floor: %.3f CPU-s/h in %d runs (%.1f us each), floor %.3f CPU-s/h, ratio %.2f (target <= 1.2), excess %.1f us/s (target <= 30)\n",
           k, c * 3600 / 1e6, rm + ro, (rm + ro) ? c * s / (rm + ro) : 0, fmed * 3600 / 1e6, fmed ? c / fmed : 0, x
    printf "slot %d by thread: main %.1f us/s in %d runs, excess %.1f us/s; timer %.1f us/s in %d runs, excess %.1f us/s\n",
           k, cm, rm, cm - fmain, co, ro, co - fother
  }
  for (b = 0; b < builds; b++) {
    for (i = 1; i <= steps; i++) {
      xa[i] = build_excess(b, i - 1, i, "all")
      xm[i] = build_excess(b, i - 1, i, "main")
      xo[i] = build_excess(b, i - 1, i, "other")
    }
    printf "build %d: excess over the window %.1f us/s (main %.1f, timer %.1f); step by step %s (main %s; timer %s)\n",
           b, build_excess(b, 0, steps, "all"), build_excess(b, 0, steps, "main"), build_excess(b, 0, steps, "other"),
           range_text(xa, steps), range_text(xm, steps), range_text(xo, steps)
    if (b > 0) {
      for (i = 1; i <= steps; i++) {
        dd[i] = build_excess(b, i - 1, i, "all") - build_excess(0, i - 1, i, "all")
        dm[i] = build_excess(b, i - 1, i, "main") - build_excess(0, i - 1, i, "main")
        dt[i] = build_excess(b, i - 1, i, "other") - build_excess(0, i - 1, i, "other")
      }
      printf "build %d minus build 0: %.1f us/s over the window; step by step %s (main %s; timer %s)\n",
             b, build_excess(b, 0, steps, "all") - build_excess(0, 0, steps, "all"), range_text(dd, steps),
             range_text(dm, steps), range_text(dt, steps)
    }
  }
  if (shell_us >= 0) {
    carrier = us("c" SUBSEP 0, 0, steps, "all")
    printf "peers beside slot 0: showvminfo shell loop %.1f us/s (%.1f times vmcarrier, stat ticks, children counted), pidfd waiter %.1f us/s; vmcarrier %.1f us/s, floor %.1f us/s\n",
           shell_us, carrier ? shell_us / carrier : 0, us("w" SUBSEP 0, 0, steps, "all"), carrier, fmed
  }
  split(protocol_forms, form, ",")
  for (j = 0; j < protocols; j++) {
    key = "p" SUBSEP j
    for (i = 1; i <= steps; i++) px[i] = us(key, i - 1, i, "all") - floor_median(i - 1, i, "all")
    printf "protocol's system calls, %s: %.1f us/s, excess %.1f us/s (main %.1f, timer %.1f); step by step %s\n",
           form[j + 1], us(key, 0, steps, "all"), us(key, 0, steps, "all") - fmed, us(key, 0, steps, "main") - fmain,
           us(key, 0, steps, "other") - fother, range_text(px, steps)
  }
  printf "worst %.1f\n", worst
}
