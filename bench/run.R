# `make bench`: runs every bench/bench-*.R against the package in .lib/.
for (f in sort(Sys.glob("bench/bench-*.R"))) {
  cat("==", basename(f), "\n")
  source(f, local = new.env())
}
