# The exact network on one family of tables, side by side with
# fisher.test(workspace = 2e8) in one run: tables drawn from a
# linear-by-linear association model (cell probabilities proportional to
# exp(0.1 i j), uniform margins otherwise; seed 1), marks half of each column,
# at equal log-odds and at 2, 3 and 5 distinct log-odds (evenly from 0.6 to
# 0, adjacent rows sharing a value). For each: CPU seconds (median of 3 below
# 0.5 s, else one run), the network's work, its peak memory estimate, the
# prediction made before the work, and how often each rule of the expansion
# met a past. Figures are printed, never asserted.
#
# The machine is shared: every network call has a work limit (`cap`, some
# 5-10 s; `cap_flat` where the flat layout runs) and the memory budget of
# `budget` bytes; fisher.test runs in a child process killed after
# `fisher_cap` s. Sizes the issue lists but this run leaves out
# are printed as such at the end.
source(file.path("bench", "common.R"))  # median_ms

cap <- as.numeric(Sys.getenv("QUARVEL_BENCH_CAP", "1.5e8"))
# two and three rows at equal log-odds take the flat layout, some 7e8 units
# per second: a larger cap there keeps the same few seconds
cap_flat <- 4e9
budget <- 2^30
fisher_cap <- 60

lbl_table <- function(r, c, N, theta = 0.1, seed = 1) {
  set.seed(seed)
  p <- outer(seq_len(r), seq_len(c), function(i, j) exp(theta * i * j))
  matrix(rmultinom(1, N, p / sum(p)), r, c)
}
odds_set <- function(r, k) {
  if (k == 1) return(rep(0, r))
  v <- seq(0.6, 0, length.out = k)
  v[pmin(k, ceiling(seq_len(r) * k / r))]
}
cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
time_call <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  t0 <- cpu(); v <- eval(expr, env); t <- cpu() - t0
  if (t < 0.5) t <- median_ms(eval(expr, env), 3, clock = "cpu") / 1e3
  list(value = v, seconds = t)
}
# fisher.test in a child process: its C code does not poll a time limit
fisher_child <- function(x) {
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf("x <- %s", paste(deparse(x), collapse = "")),
               "t0 <- sum(proc.time()[1:2]); p <- fisher.test(x, workspace = 2e8)$p.value",
               "t <- sum(proc.time()[1:2]) - t0",
               "if (t < 0.5) { k <- 0; t0 <- sum(proc.time()[1:2]); repeat { fisher.test(x, workspace = 2e8); k <- k + 1; if (sum(proc.time()[1:2]) - t0 > 0.2) break }; t <- (sum(proc.time()[1:2]) - t0) / k }",
               "cat(sprintf('%.17g %.17g', t, p))"), script)
  out <- suppressWarnings(system2("timeout", c(fisher_cap, "Rscript", script), stdout = TRUE,
                                  stderr = FALSE))
  v <- suppressWarnings(as.numeric(strsplit(utils::tail(c("", out), 1), " ")[[1]]))
  if (length(v) != 2) c(s = NA_real_, p = NA_real_) else c(s = v[1], p = v[2])
}

# (rows, cols, N, run fisher.test?, run distinct log-odds?)
sizes <- list(c(3, 3, 100, 1, 1), c(3, 3, 300, 1, 1), c(3, 3, 500, 1, 1), c(3, 3, 1000, 1, 1),
              c(3, 3, 1500, 1, 0), c(3, 3, 2000, 1, 0), c(3, 3, 3000, 0, 0),
              c(4, 4, 100, 1, 1), c(4, 4, 200, 1, 1), c(5, 5, 50, 1, 1), c(5, 5, 80, 1, 1),
              c(6, 6, 40, 1, 1), c(6, 6, 60, 1, 1),
              c(2, 2, 1000, 1, 1), c(2, 5, 1000, 1, 1), c(2, 10, 200, 1, 1), c(2, 10, 500, 1, 1))
not_run <- c("3 x 3 at N = 1,500 to 3,000 at distinct log-odds (past the cap at N = 500 already)",
             "fisher.test at 3 x 3 N = 3,000 (it did not finish N = 2,000 in 60 s)",
             "4 x 4 at N = 300 to 500",
             "5 x 5 and 6 x 6 at N = 100")

cat(sprintf("\n%s; %s, %s cores; load average %s; commit %s; work cap %g, memory budget %g bytes\n",
            format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
            sub("^.*: *", "", grep("^Model name", system("lscpu", intern = TRUE), value = TRUE)),
            system("nproc", intern = TRUE),
            paste(head(strsplit(readLines("/proc/loadavg"), " ")[[1]], 3), collapse = " "),
            system("git rev-parse --short HEAD", intern = TRUE), cap, budget))
cat("k: distinct log-odds; net s, fisher s: CPU seconds; ratio: net / fisher;\n")
cat("|dp|: |net - fisher| / fisher at k = 1; P work, P MB: the prediction; MB: peak estimate;\n")
cat("expanded / summed / dropped / merged / closed: pasts per rule (see network.h)\n")
hdr <- sprintf("%-13s %2s %9s %9s %7s %8s %9s %9s %8s %8s %9s %9s %9s %9s %9s %s",
               "table", "k", "net s", "fisher s", "ratio", "|dp|", "work", "P work", "MB", "P MB",
               "expanded", "summed", "dropped", "merged", "closed", "status")
cat(hdr, "\n")
rows <- list()
for (sz in sizes) {
  x <- lbl_table(sz[1], sz[2], sz[3])
  mk <- colSums(x) %/% 2
  f <- if (sz[4] == 1) fisher_child(x) else c(s = NA_real_, p = NA_real_)
  for (k in c(1, 2, 3, 5)) {
    if (k > sz[1] || (k > 1 && sz[5] == 0)) next
    lo <- odds_set(sz[1], k)
    pr <- time_call(quarvel:::.predict_exact_work(x, mk, lo, if (k == 1 && sz[1] <= 3) cap_flat else cap))
    lim <- if (k == 1 && sz[1] <= 3) cap_flat else cap
    r <- time_call(quarvel:::.exact_bias_test(x, mk, lo, lim, budget))
    ex <- r$value
    status <- if (ex$completed) "done" else if (ex$memory_exceeded) "memory budget" else "work cap"
    row <- data.frame(rows = sz[1], cols = sz[2], N = sz[3], k = k, net = r$seconds,
                      fisher = if (k == 1) f[["s"]] else NA_real_, p = ex$p_value,
                      p_fisher = f[["p"]], work = ex$work, memory = ex$memory,
                      p_work = pr$value$work, p_build = pr$value$build_work,
                      p_memory = pr$value$memory, p_seconds = pr$seconds,
                      expanded = ex$pasts[["expanded"]], summed = ex$pasts[["summed"]],
                      dropped = ex$pasts[["dropped"]], merged = ex$pasts[["merged"]],
                      closed = ex$pasts[["closed"]], status = status)
    rows[[length(rows) + 1]] <- row
    cat(sprintf("%-13s %2d %9.3g %9s %7s %8s %9.3g %9.3g %8.1f %8.1f %9.3g %9.3g %9.3g %9.3g %9.3g %s\n",
                sprintf("%dx%d N=%d", sz[1], sz[2], sz[3]), k, r$seconds,
                if (k == 1 && !is.na(f[["s"]])) sprintf("%.3g", f[["s"]]) else "-",
                if (k == 1 && !is.na(f[["s"]]) && ex$completed) sprintf("%.2f", r$seconds / f[["s"]]) else "-",
                if (k == 1 && ex$completed && !is.na(f[["p"]])) sprintf("%.1e", abs(ex$p_value - f[["p"]]) / f[["p"]]) else "-",
                ex$work, pr$value$work, ex$memory / 2^20, pr$value$memory / 2^20,
                ex$pasts[["expanded"]], ex$pasts[["summed"]], ex$pasts[["dropped"]],
                ex$pasts[["merged"]], ex$pasts[["closed"]], status))
  }
}
res <- do.call(rbind, rows)

# log-log slope in N of each method on the 3 x 3 family at equal log-odds
sl <- res[res$rows == 3 & res$cols == 3 & res$k == 1 & res$status == "done", ]
if (nrow(sl) >= 2) {
  cat(sprintf("\n3 x 3, equal log-odds, N = %s: log-log slope in N: network %.2f, fisher.test %.2f\n",
              paste(sl$N, collapse = ", "), coef(lm(log(net) ~ log(N), sl))[[2]],
              coef(lm(log(fisher) ~ log(N), sl[!is.na(sl$fisher), ]))[[2]]))
}
big <- sl[sl$N >= 500, ]
if (nrow(big) >= 2) {
  cat(sprintf("  from N = 500 on: network %.2f, fisher.test %.2f (where it finished)\n",
              coef(lm(log(net) ~ log(N), big))[[2]],
              coef(lm(log(fisher) ~ log(N), big[!is.na(big$fisher), ]))[[2]]))
}
# the prediction against the run, where the run completed
done <- res[res$status == "done", ]
cat(sprintf("\nprediction (completed runs, %d): predicted / actual work: median %.2f, range %.2g to %.2g;\n",
            nrow(done), median(done$p_work / done$work), min(done$p_work / done$work),
            max(done$p_work / done$work)))
cat(sprintf("  predicted build work / actual work: median %.2f, range %.2g to %.2g;\n",
            median(done$p_build / done$work), min(done$p_build / done$work),
            max(done$p_build / done$work)))
cat(sprintf("  predicted / actual peak memory: median %.2f, range %.2g to %.2g; prediction CPU: at most %.3g s\n",
            median(done$p_memory / done$memory), min(done$p_memory / done$memory),
            max(done$p_memory / done$memory), max(res$p_seconds)))
stopped <- res[res$status != "done", ]
if (nrow(stopped) > 0)
  cat(sprintf("  stopped runs (%d): predicted work / cap: %s\n", nrow(stopped),
              paste(sprintf("%.2g", stopped$p_work / ifelse(stopped$k == 1 & stopped$rows <= 3, cap_flat, cap)),
                    collapse = ", ")))
cat(sprintf("\nnot run: %s\n", paste(not_run, collapse = "; ")))
