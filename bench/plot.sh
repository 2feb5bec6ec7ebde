#!/usr/bin/env bash
# Draws req/s against server cores per model and reference from a scaling run of bench/compare.sh
# (CORES="2 4 8"): OUT_DIR/scaling.dat (median req/s at c = 64) to docs/performance-scaling.svg, one panel
# per transport. gnuplot comes from Debian (gnuplot-nox, installed here if missing); the build and CI
# never need it.
#
#   bash bench/plot.sh OUT_DIR [OUTPUT.svg]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:?usage: bench/plot.sh OUT_DIR [OUTPUT.svg]}
out=${2:-docs/performance-scaling.svg}
dat=$dir/scaling.dat
[ -f "$dat" ] || { echo "no $dat (run CORES=\"2 4 8\" bash bench/compare.sh first)" >&2; exit 1; }
if ! command -v gnuplot >/dev/null; then
  apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q gnuplot-nox >/dev/null
fi

# One line per data block: the block's index in the file, its transport and its server.
plots() {
  awk -v tr="$1" -v file="$dat" '
    /^# / { if ($2 == tr) { printf "%s\"%s\" index %d using 1:($2/1000) with linespoints title \"%s\"", sep, file, n, $3; sep = ", \\\n  " } n++ }
  ' "$dat"
}

{
  echo "set terminal svg size 1100,560 dynamic font 'sans,11'"
  echo "set output '$out'"
  echo "set multiplot layout 1,2"
  echo "set xlabel 'server cores (P1 = cores)'"
  echo "set ylabel 'k req/s at c = 64'"
  echo "set key below font ',9' maxrows 4"
  echo "set grid"
  echo "set xtics (2, 4, 8)"
  echo "set yrange [0:*]"
  echo "set title 'unix socket'"
  echo "plot $(plots unix)"
  echo "set title 'TCP'"
  echo "plot $(plots tcp)"
  echo "unset multiplot"
} | gnuplot
echo "$out"
