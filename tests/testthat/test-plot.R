# Plots: every documented argument reaches the device; the contours are at
# highest-density levels.
fit1 <- fit_logconcave(precip)
fit2 <- fit_logconcave(faithful)

on_png <- function(code) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 600, height = 500)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  force(code)
}

test_that("graphics arguments reach the device in 1 and 2 dimensions", {
  on_png({
    expect_identical(plot(fit1, main = "m", xlab = "x", ylab = "y", col = "red", lwd = 2,
                          xlim = c(0, 80), ylim = c(0, 0.05)), fit1)
    # xlim and ylim set the window (with the usual 4 % extension).
    expect_equal(graphics::par("usr")[1:2], c(0, 80) + c(-3.2, 3.2))
    expect_equal(graphics::par("usr")[3:4], c(0, 0.05) + c(-0.002, 0.002))
    graphics::hist(precip, freq = FALSE)
    expect_identical(plot(fit1, add = TRUE, col = "blue", lty = 2), fit1)
    expect_identical(plot(fit1, logdensity = TRUE, points = FALSE, ngrid = 50), fit1)
    for (type in c("image", "contour")) {
      expect_identical(plot(fit2, type = type, main = "m", xlab = "a", ylab = "b",
                            xlim = c(1, 6), ylim = c(40, 100), ngrid = 60), fit2, info = type)
      # The image uses the limits exactly (its key's room is beyond them),
      # contour() extends them by 4 %.
      usr <- graphics::par("usr")
      if (type == "image") usr[2] <- 6
      extend <- if (type == "image") 0 else c(-0.2, 0.2, -2.4, 2.4)
      expect_equal(usr, c(1, 6, 40, 100) + extend, info = type)
    }
    expect_identical(plot(fit2, col = grDevices::gray.colors(10), key = FALSE, points = FALSE,
                          probs = c(0.1, 0.9), ngrid = 40, logdensity = TRUE), fit2)
    expect_identical(plot(fit2, type = "contour", col = "blue", lty = 3, ngrid = 40), fit2)
    view <- plot(fit2, type = "persp", theta = 10, phi = 20, main = "m", col = "grey", ngrid = 20)
    expect_equal(dim(view), c(4L, 4L))
    expect_identical(contour(fit2, ngrid = 40), fit2)
    expect_identical(image(fit2, ngrid = 40), fit2)
    expect_equal(dim(persp(fit2, ngrid = 20)), c(4L, 4L))
  })
})

test_that("plots leave par() as they found it, and additions land on the image", {
  # The coordinates (usr, the axes' ticks and log scales) belong to each new
  # plot; the region, margins, layout and the rest come back.
  settings <- function() {
    now <- graphics::par(no.readonly = TRUE)
    now[!names(now) %in% c("usr", "xaxp", "yaxp", "xlog", "ylog")]
  }
  set.seed(41)
  fit3 <- fit_logconcave(matrix(rnorm(300), 100, 3))
  on_png({
    graphics::plot(1:3)
    before <- settings()
    calls <- list(quote(plot(fit2, ngrid = 40)), quote(plot(fit2, key = FALSE, ngrid = 40)),
                  quote(contour(fit2, ngrid = 40)), quote(persp(fit2, ngrid = 20)),
                  quote(plot(fit1)), quote(plot(fit3, nsim = 500, ngrid = 20)))
    for (call in calls) {
      eval(call)
      expect_identical(settings(), before, info = deparse(call))
    }
    # After the image with its key, x still maps to where the image was
    # drawn: the plot region less the key's room (its right 14 %).
    plt <- graphics::par("plt")
    plot(fit2, ngrid = 40)
    r <- range(fit2$x[, 1])
    expect_equal(graphics::grconvertX(r, "user", "nfc"),
                 plt[1] + c(0, 0.86) * (plt[2] - plt[1]), tolerance = 1e-9)
    expect_equal(graphics::par("usr")[3:4], range(fit2$x[, 2]))
  })
})

test_that("log means log axes; the log-density and the probabilities have their own names", {
  on_png({
    # Base graphics' log axes, passed on.
    expect_silent(plot(fit1, log = "y"))
    expect_true(graphics::par("ylog"))
    expect_silent(plot(fit2, log = "x", ngrid = 40))
    expect_true(graphics::par("xlog"))
    expect_silent(plot(fit2, type = "contour", log = "xy", ngrid = 40))
    expect_true(graphics::par("xlog") && graphics::par("ylog"))
    # The old logical `log` and `prob` still work, with a warning each.
    expect_warning(plot(fit2, log = TRUE, ngrid = 40), "use `logdensity`", fixed = TRUE)
    expect_warning(plot(fit2, prob = 0.5, ngrid = 40), "`prob` is deprecated: use `probs`",
                   fixed = TRUE)
    expect_warning(m <- plot(marginal(fit2, c(1, 2), ngrid = 30), prob = 0.5), "use `probs`")
  })
  expect_warning(old <- hdr_levels(fit2, prob = c(0.5, 0.9)), "use `probs`")
  expect_identical(old, hdr_levels(fit2, probs = c(0.5, 0.9)))
  expect_identical(hdr_levels(fit2, c(0.5, 0.9)), old)
})

test_that("three or more dimensions draw a pairs layout of marginals", {
  set.seed(41)
  fit3 <- fit_logconcave(matrix(rnorm(300), 100, 3, dimnames = list(NULL, c("p", "q", "r"))))
  on_png({
    expect_identical(plot(fit3, main = "pairs", nsim = 2000, seed = 1, ngrid = 30), fit3)
    expect_identical(plot(fit3, col = grDevices::gray.colors(8), points = FALSE, nsim = 500), fit3)
    m <- marginal(fit3, c(1, 3), nsim = 2000, seed = 1, ngrid = 30)
    expect_identical(plot(m, main = "m"), m)
    expect_identical(plot(marginal(fit3, 2, nsim = 2000, seed = 1), col = "red"),
                     marginal(fit3, 2, nsim = 2000, seed = 1))
  })
})

test_that("the mass inside each highest-density contour is its probability", {
  # Exact levels in 1-D and 2-D; the oracle is the fraction of exact draws
  # above the level: within 4 standard errors (sd sqrt(p(1 - p) / n)).
  n <- 40000
  for (fit in list(fit1, fit2)) {
    levels <- hdr_levels(fit, c(0.25, 0.5, 0.95))
    dens <- predict(fit, simulate(fit, n, seed = 7))
    for (i in seq_along(levels)) {
      p <- c(0.25, 0.5, 0.95)[i]
      expect_lt(abs(mean(dens >= levels[i]) - p), 4 * sqrt(p * (1 - p) / n))
    }
  }
  # A second oracle for 2-D: the mass above the 50 % level by a fine
  # midpoint rule on predict() (its error is about 1e-3 here).
  lo <- apply(fit2$x, 2, min)
  hi <- apply(fit2$x, 2, max)
  h <- (hi - lo) / 600
  mid <- unname(as.matrix(expand.grid(lo[1] + h[1] * (seq_len(600) - 0.5), lo[2] + h[2] * (seq_len(600) - 0.5))))
  f <- predict(fit2, mid)
  expect_equal(sum(f[f >= hdr_levels(fit2, 0.5)]) * prod(h), 0.5, tolerance = 5e-3)
  # Three dimensions: levels from draws; an independent set of draws puts
  # half its mass above the median level, within sampling error.
  set.seed(42)
  fit3 <- fit_logconcave(matrix(rnorm(300), 100, 3))
  level <- hdr_levels(fit3, 0.5, nsim = 20000, seed = 1)
  other <- predict(fit3, simulate(fit3, 20000, seed = 2))
  expect_lt(abs(mean(other >= level) - 0.5), 4 * sqrt(0.25 / 20000) * sqrt(2))
})

test_that("bad plot arguments stop with a message naming them", {
  on_png({
    bad <- list(
      list(quote(plot(fit2, log = NA)), "`log` must be \"\", \"x\", \"y\" or \"xy\""),
      list(quote(plot(fit2, logdensity = "yes")), "`logdensity` must be TRUE or FALSE"),
      list(quote(plot(fit2, type = "bars")), "'arg' should be one of"),
      list(quote(plot(fit2, add = TRUE)), "`add` is for 1-D fits"),
      list(quote(plot(fit2, probs = 1.2)), "`probs` must be probabilities strictly between 0 and 1"),
      list(quote(plot(fit2, key = NA)), "`key` must be TRUE or FALSE"),
      list(quote(plot(fit2, points = "no")), "`points` must be TRUE or FALSE"),
      list(quote(plot(fit2, ngrid = 1)), "`ngrid` must be a single whole number of at least 2"),
      list(quote(hdr_levels(fit2, 0)), "`probs` must be probabilities strictly between 0 and 1")
    )
    for (case in bad) {
      expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
    }
  })
})
