#!/usr/bin/env bash
# Writes the header dependencies of src/*.cpp into src/Makevars, between its
# "begin dependencies" and "end dependencies" lines (`make depend`). Each
# object depends on every header of ours that it reads, directly or through
# another header; R's and Rcpp's headers are read as system headers, which
# -MM leaves out. Plain rules without GNU make syntax, so any make reads them.
set -euo pipefail
cd "$(dirname "$0")/../src"

CXX=$(R CMD config CXX)
R_INCLUDE=$(R CMD config --cppflags | sed 's/-I/-isystem /g')
RCPP_INCLUDE=$(Rscript -e 'cat(system.file("include", package = "Rcpp"))')

rules=$(
  for source in *.cpp; do
    object=${source%.cpp}.o
    # join the continued lines, then keep our own headers (no directory)
    headers=$($CXX -MM -MT "$object" $R_INCLUDE -isystem "$RCPP_INCLUDE" "$source" |
      tr -d '\\\n' | tr ' ' '\n' | grep -E '^[A-Za-z0-9_]+\.h$' | sort -u | tr '\n' ' ' |
      sed 's/ $//')
    if [ -n "$headers" ]; then echo "$object: $headers"; fi
  done
)

awk -v rules="$rules" '
  /^# begin dependencies/ { print; print rules; skip = 1; next }
  /^# end dependencies/ { skip = 0 }
  !skip { print }
' Makevars > Makevars.tmp
# an unchanged file keeps its time stamp, so nothing looks newer than a build
if cmp -s Makevars.tmp Makevars; then
  rm Makevars.tmp
  echo "src/Makevars: dependencies of $(ls *.cpp | wc -l) sources unchanged"
else
  mv Makevars.tmp Makevars
  echo "src/Makevars: dependencies of $(ls *.cpp | wc -l) sources written"
fi
