# Drawing fitted densities: a curve in 1-D; an image with a colour key,
# contours of highest-density regions, or a perspective view in 2-D; a
# pairs layout of marginal densities in 3 or more dimensions.

plot.logconcave <- function(x, type = c("image", "contour", "persp"), log = FALSE,
                            prob = c(0.25, 0.5, 0.75, 0.95), ngrid = NULL, points = TRUE,
                            key = TRUE, add = FALSE, nsim = 2e4, seed = NULL, ...) {
  log <- check_flag(log, "log")
  points <- check_flag(points, "points")
  key <- check_flag(key, "key")
  add <- check_flag(add, "add")
  type <- match.arg(type)
  if (!is.numeric(prob) || !length(prob) || anyNA(prob) || any(prob <= 0 | prob >= 1)) {
    stop_arg("prob", "must be probabilities strictly between 0 and 1")
  }
  if (!is.null(ngrid)) {
    ngrid <- as.integer(check_scalar(ngrid, "ngrid", "a single whole number of at least 2",
                                     function(v) v >= 2 && v == round(v)))
  }
  if (add && x$D != 1L) stop_arg("add", "is for 1-D fits (a curve over an existing plot)")
  if (x$D == 1L) return(invisible(plot_curve(x, log, ngrid, points, add, ...)))
  if (x$D == 2L) {
    ngrid <- if (is.null(ngrid)) if (type == "persp") 60L else 200L else ngrid
    out <- switch(type,
                  image = plot_image(x, log, prob, ngrid, points, key, ...),
                  contour = plot_contour(x, log, prob, ngrid, points, ...),
                  persp = plot_persp(x, log, ngrid, ...))
    return(invisible(out))
  }
  nsim <- check_scalar(nsim, "nsim", "a single whole number of at least 100",
                       function(v) v >= 100 && v == round(v) && v < 2^31)
  invisible(plot_pairs(x, prob, if (is.null(ngrid)) 50L else ngrid, points, nsim, seed, ...))
}

contour.logconcave <- function(x, ...) plot.logconcave(x, type = "contour", ...)
image.logconcave <- function(x, ...) plot.logconcave(x, type = "image", ...)
persp.logconcave <- function(x, ...) plot.logconcave(x, type = "persp", ...)

density_palette <- function(n = 64L) grDevices::hcl.colors(n, "YlOrRd", rev = TRUE)

# Graphics arguments: the caller's win over the defaults.
with_defaults <- function(defaults, dots) utils::modifyList(defaults, dots)

density_label <- function(log) if (log) "log-density" else "density"

# 1-D: the exact piecewise-exponential curve (the grid includes every
# vertex, so no kink is cut), dropping to 0 at the support's ends.
plot_curve <- function(fit, log, ngrid, points, add, ...) {
  v <- fit$x[, 1L]
  grid <- sort(unique(c(seq(min(v), max(v), length.out = if (is.null(ngrid)) 512L else ngrid), v)))
  value <- predict(fit, grid, log = log)
  if (!log) {
    grid <- c(grid[1L], grid, grid[length(grid)])
    value <- c(0, value, 0)
  }
  dots <- list(...)
  if (add) {
    args <- with_defaults(list(col = "black"), dots)
    args[c("xlab", "ylab", "main", "sub", "xlim", "ylim", "log", "axes", "frame.plot")] <- NULL
    do.call(graphics::lines, c(list(grid, value), args))
  } else {
    args <- with_defaults(list(xlab = column_names(fit), ylab = density_label(log), type = "l"),
                          dots)
    do.call(graphics::plot, c(list(grid, value), args))
  }
  if (points) graphics::rug(v)
  fit
}

# The fitted (log-)density on a grid over the bounding box, evaluated
# from the affine pieces also outside the support so that colours reach
# the support's edge (the outside is then masked by the hull polygon);
# `inside` marks the grid points in the support.
density_grid <- function(fit, log, ngrid) {
  lo <- col_min(fit$x)
  hi <- col_max(fit$x)
  g1 <- seq(lo[1L], hi[1L], length.out = ngrid)
  g2 <- seq(lo[2L], hi[2L], length.out = ngrid)
  z <- as.matrix(expand.grid(g1, g2))
  tri <- fit$triangulation
  ext <- matrix(min_affine(z, tri$normals, tri$offsets), ngrid, ngrid)
  inside <- matrix(in_support(fit, z), ngrid, ngrid)
  range_in <- range(ext[inside], tri$heights)
  ext <- pmin(pmax(ext, range_in[1L]), range_in[2L])
  list(x = g1, y = g2, z = if (log) ext else exp(ext), inside = inside,
       outline = support_outline(fit, 1:2))
}

# Covers what lies outside a convex outline with the background, so the
# support's edge is the polygon itself and not the grid's staircase.
mask_outside <- function(outline) {
  usr <- graphics::par("usr")
  bg <- graphics::par("bg")
  if (identical(bg, "transparent")) bg <- "white"
  box <- c(usr[1L], usr[2L], usr[2L], usr[1L])
  boy <- c(usr[3L], usr[3L], usr[4L], usr[4L])
  graphics::polypath(c(box, NA, outline[, 1L]), c(boy, NA, outline[, 2L]), rule = "evenodd",
                     col = bg, border = NA)
  graphics::polygon(outline[, 1L], outline[, 2L], border = "grey25")
  graphics::box()
}

hdr_contours <- function(g, levels, prob, log, col = "grey10", labcex = 0.9) {
  z <- g$z
  z[!g$inside] <- NA
  lev <- if (log) log(levels) else levels
  keep <- is.finite(lev) & !duplicated(lev)
  graphics::contour(g$x, g$y, z, levels = lev[keep],
                    labels = paste0(format(100 * prob, trim = TRUE), "%")[keep],
                    add = TRUE, col = col, labcex = labcex, method = "flattest")
}

plot_image <- function(fit, log, prob, ngrid, points, key, ...) {
  g <- density_grid(fit, log, ngrid)
  names <- column_names(fit)
  dots <- list(...)
  args <- with_defaults(list(col = density_palette(), xlab = names[1L], ylab = names[2L],
                             zlim = range(g$z[g$inside])), dots)
  main_plt <- NULL
  if (key) main_plt <- narrow_for_key()
  do.call(graphics::image, c(list(g$x, g$y, g$z), args))
  mask_outside(g$outline)
  hdr_contours(g, hdr_levels(fit, prob), prob, log)
  if (points) graphics::points(fit$x, pch = 20L, cex = 0.35, col = "grey20")
  if (key) draw_key(args$col, args$zlim, density_label(log), main_plt)
  fit
}

plot_contour <- function(fit, log, prob, ngrid, points, ...) {
  g <- density_grid(fit, log, ngrid)
  z <- g$z
  z[!g$inside] <- NA
  names <- column_names(fit)
  levels <- hdr_levels(fit, prob)
  lev <- if (log) log(levels) else levels
  args <- with_defaults(list(levels = lev, labels = paste0(format(100 * prob, trim = TRUE), "%"),
                             xlab = names[1L], ylab = names[2L], col = "black",
                             method = "flattest"), list(...))
  do.call(graphics::contour, c(list(g$x, g$y, z), args))
  graphics::polygon(g$outline[, 1L], g$outline[, 2L], border = "grey40", lty = 2L)
  if (points) graphics::points(fit$x, pch = 20L, cex = 0.35, col = "grey40")
  fit
}

# Returns persp()'s viewing transformation, for trans3d().
plot_persp <- function(fit, log, ngrid, ...) {
  g <- density_grid(fit, log, ngrid)
  z <- g$z
  z[!g$inside] <- NA
  names <- column_names(fit)
  # Facet colours by the mean height of each facet's corners.
  mid <- (z[-1L, -1L] + z[-ngrid, -1L] + z[-1L, -ngrid] + z[-ngrid, -ngrid]) / 4
  pal <- density_palette()
  span <- range(mid, na.rm = TRUE)
  facet <- pal[pmax(1L, ceiling((mid - span[1L]) / max(diff(span), 1e-300) * length(pal)))]
  args <- with_defaults(list(xlab = names[1L], ylab = names[2L], zlab = density_label(log),
                             theta = -35, phi = 30, col = facet, border = NA,
                             ticktype = "detailed", shade = 0.3), list(...))
  do.call(graphics::persp, c(list(g$x, g$y, z), args))
}

# Keeps the right part of the plot region for the key; returns the main
# panel's region.
narrow_for_key <- function() {
  plt <- graphics::par("plt")
  plt[2L] <- plt[2L] - 0.14 * (plt[2L] - plt[1L])
  graphics::par(plt = plt)
  plt
}

# A vertical colour key right of the main panel. Afterwards the main
# panel's region and coordinates are current again, so points() and
# lines() added by the caller land on the density.
draw_key <- function(col, zlim, label, main_plt) {
  usr <- graphics::par("usr")
  width <- main_plt[2L] - main_plt[1L]
  key_plt <- c(main_plt[2L] + 0.04 * width, main_plt[2L] + 0.08 * width, main_plt[3L], main_plt[4L])
  graphics::par(plt = key_plt, new = TRUE)
  graphics::plot.new()
  graphics::plot.window(c(0, 1), zlim, xaxs = "i", yaxs = "i")
  breaks <- seq(zlim[1L], zlim[2L], length.out = length(col) + 1L)
  graphics::rect(0, breaks[-length(breaks)], 1, breaks[-1L], col = col, border = NA)
  graphics::box()
  graphics::axis(4L, las = 1L, cex.axis = 0.8)
  graphics::mtext(label, side = 3L, line = 0.5, cex = 0.8)
  graphics::par(plt = main_plt, new = FALSE)
  graphics::par(usr = usr)
}

# D >= 3: one set of exact draws, 1-D marginals on the diagonal and 2-D
# marginals (image and highest-density contours) off it.
plot_pairs <- function(fit, prob, ngrid, points, nsim, seed, ...) {
  D <- fit$D
  draws <- unclass_draws(simulate(fit, nsim, seed = seed))
  names <- column_names(fit)
  dots <- list(...)
  palette <- if (is.null(dots$col)) density_palette() else dots$col
  old <- graphics::par(mfrow = c(D, D), mar = rep(0.3, 4L), oma = c(3, 3, if (is.null(dots$main)) 1 else 3, 1))
  on.exit(graphics::par(old))
  for (i in seq_len(D)) {
    for (j in seq_len(D)) {
      if (i == j) {
        m <- marginal_sampled(fit, draws, i, 4L * ngrid)
        graphics::plot(m$x, m$y, type = "l", axes = FALSE, xlab = "", ylab = "",
                       ylim = c(0, 1.1 * max(m$y)))
        graphics::box()
        graphics::mtext(names[i], side = 3L, line = -1.3, cex = 0.8)
      } else {
        m <- marginal_sampled(fit, draws, c(j, i), ngrid)
        plot_marginal_image(m, prob, palette, points = if (points) fit$x[, c(j, i)], axes = FALSE)
      }
      if (i == D) graphics::axis(1L, cex.axis = 0.7)
      if (j == 1L && i != 1L) graphics::axis(2L, cex.axis = 0.7, las = 1L)
    }
  }
  if (!is.null(dots$main)) graphics::mtext(dots$main, side = 3L, outer = TRUE, line = 1, font = 2)
  fit
}

plot_marginal_image <- function(m, prob, col, points = NULL, axes = TRUE, ...) {
  graphics::image(m$x, m$y, m$z, col = col, axes = axes, ...)
  mask_outside(m$support)
  levels <- grid_hdr_levels(m$z, 1, prob)
  graphics::contour(m$x, m$y, m$z, levels = unique(levels), add = TRUE, col = "grey15",
                    labels = paste0(format(100 * prob, trim = TRUE), "%")[!duplicated(levels)],
                    labcex = 0.6, method = "flattest")
  if (!is.null(points)) graphics::points(points, pch = ".", col = "grey30")
}

plot.logconcave_marginal <- function(x, prob = c(0.25, 0.5, 0.75, 0.95), ...) {
  dots <- list(...)
  if (length(x$dims) == 1L) {
    args <- with_defaults(list(xlab = x$names, ylab = "marginal density", type = "l"), dots)
    do.call(graphics::plot, c(list(x$x, x$y), args))
  } else {
    args <- with_defaults(list(xlab = x$names[1L], ylab = x$names[2L]), dots)
    col <- if (is.null(args$col)) density_palette() else args$col
    args$col <- NULL
    do.call(plot_marginal_image, c(list(x, prob, col), args))
  }
  invisible(x)
}
