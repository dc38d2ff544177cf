# Drawing fitted densities: a curve in 1-D; an image with a colour key,
# contours of highest-density regions, or a perspective view in 2-D; a
# pairs layout of marginal densities in 3 or more dimensions.

# `logdensity` comes after `...` so that base graphics' `log` is not
# taken for a partial match of it.
plot.logconcave <- function(x, type = c("image", "contour", "persp"),
                            probs = c(0.25, 0.5, 0.75, 0.95), ngrid = NULL, points = TRUE,
                            key = TRUE, add = FALSE, nsim = 2e4, seed = NULL, ...,
                            logdensity = FALSE, prob) {
  dots <- list(...)
  logdensity <- log_density_flag(logdensity, dots$log)
  if (is.logical(dots$log)) dots$log <- NULL
  if (!missing(prob)) probs <- renamed_probs(prob)
  probs <- check_probs(probs)
  points <- check_flag(points, "points")
  key <- check_flag(key, "key")
  add <- check_flag(add, "add")
  type <- match.arg(type)
  if (!is.null(ngrid)) {
    ngrid <- as.integer(check_scalar(ngrid, "ngrid", "a single whole number of at least 2",
                                     function(v) v >= 2 && v == round(v)))
  }
  if (add && x$D != 1L) stop_arg("add", "is for 1-D fits (a curve over an existing plot)")
  if (x$D == 1L) return(invisible(plot_curve(x, logdensity, ngrid, points, add, dots)))
  if (x$D == 2L) {
    ngrid <- if (is.null(ngrid)) if (type == "persp") 60L else 200L else ngrid
    out <- switch(type,
                  image = plot_image(x, logdensity, probs, ngrid, points, key, dots),
                  contour = plot_contour(x, logdensity, probs, ngrid, points, dots),
                  persp = plot_persp(x, logdensity, ngrid, dots))
    return(invisible(out))
  }
  nsim <- check_scalar(nsim, "nsim", "a single whole number of at least 100",
                       function(v) v >= 100 && v == round(v) && v < 2^31)
  invisible(plot_pairs(x, probs, if (is.null(ngrid)) 50L else ngrid, points, key, nsim, seed,
                       dots))
}

contour.logconcave <- function(x, ...) plot.logconcave(x, type = "contour", ...)
image.logconcave <- function(x, ...) plot.logconcave(x, type = "image", ...)
persp.logconcave <- function(x, ...) plot.logconcave(x, type = "persp", ...)

# `log` once meant the log-density here; base graphics mean log axes by it,
# and a character `log` is passed on as such.
log_density_flag <- function(logdensity, log) {
  logdensity <- check_flag(logdensity, "logdensity")
  if (is.null(log) || is.character(log)) return(logdensity)
  if (!is.logical(log) || length(log) != 1L || is.na(log)) {
    stop_arg("log", "must be \"\", \"x\", \"y\" or \"xy\" (log axes); ",
             "the log-density is `logdensity = TRUE`")
  }
  warning("`log = TRUE/FALSE` for the log-density is deprecated: use `logdensity`; ",
          "`log` now means log axes, as in base graphics", call. = FALSE)
  log
}

renamed_probs <- function(prob) {
  warning("`prob` is deprecated: use `probs`", call. = FALSE)
  prob
}

check_probs <- function(probs) {
  if (!is.numeric(probs) || !length(probs) || anyNA(probs) || any(probs <= 0 | probs >= 1)) {
    stop_arg("probs", "must be probabilities strictly between 0 and 1")
  }
  probs
}

density_palette <- function(n = 64L) grDevices::hcl.colors(n, "YlOrRd", rev = TRUE)

# Graphics arguments: the caller's win over the defaults.
with_defaults <- function(defaults, dots) utils::modifyList(defaults, dots)

density_label <- function(logdensity) if (logdensity) "log-density" else "density"

hdr_labels <- function(probs) paste0(format(100 * probs, trim = TRUE), "%")

# Which of a "log" argument's axes are logarithmic.
log_axes <- function(log) {
  log <- if (is.null(log)) "" else log
  c(x = grepl("x", log, fixed = TRUE), y = grepl("y", log, fixed = TRUE))
}

# 1-D: the exact piecewise-exponential curve (the grid includes every
# vertex, so no kink is cut), dropping to 0 at the support's ends (not on
# a log axis, which has no 0).
plot_curve <- function(fit, logdensity, ngrid, points, add, dots) {
  v <- fit$x[, 1L]
  grid <- sort(unique(c(seq(min(v), max(v), length.out = if (is.null(ngrid)) 512L else ngrid), v)))
  value <- predict(fit, grid, log = logdensity)
  if (!logdensity && !log_axes(if (add) "" else dots$log)[["y"]]) {
    grid <- c(grid[1L], grid, grid[length(grid)])
    value <- c(0, value, 0)
  }
  if (add) {
    args <- with_defaults(list(col = "black"), dots)
    args[c("xlab", "ylab", "main", "sub", "xlim", "ylim", "log", "axes", "frame.plot")] <- NULL
    do.call(graphics::lines, c(list(grid, value), args))
  } else {
    args <- with_defaults(list(xlab = column_names(fit), ylab = density_label(logdensity),
                               type = "l"), dots)
    do.call(graphics::plot, c(list(grid, value), args))
  }
  if (points) graphics::rug(v)
  fit
}

# The fitted (log-)density on a grid over the bounding box, evaluated
# from the affine pieces also outside the support so that colours reach
# the support's edge (the outside is then masked by the hull polygon);
# `inside` marks the grid points in the support.
density_grid <- function(fit, logdensity, ngrid) {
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
  list(x = g1, y = g2, z = if (logdensity) ext else exp(ext), inside = inside,
       outline = support_outline(fit, 1:2))
}

# Covers what lies outside a convex outline with the background, so the
# support's edge is the polygon itself and not the grid's staircase.
mask_outside <- function(outline) {
  usr <- graphics::par("usr")
  if (graphics::par("xlog")) usr[1:2] <- 10^usr[1:2]
  if (graphics::par("ylog")) usr[3:4] <- 10^usr[3:4]
  bg <- graphics::par("bg")
  if (identical(bg, "transparent")) bg <- "white"
  box <- c(usr[1L], usr[2L], usr[2L], usr[1L])
  boy <- c(usr[3L], usr[3L], usr[4L], usr[4L])
  graphics::polypath(c(box, NA, outline[, 1L]), c(boy, NA, outline[, 2L]), rule = "evenodd",
                     col = bg, border = NA)
  graphics::polygon(outline[, 1L], outline[, 2L], border = "grey25")
  graphics::box()
}

# Graphics arguments that belong to the layer drawn (image or contour
# lines) rather than to the plot's frame.
layer_args <- c("col", "zlim", "breaks", "useRaster", "oldstyle", "levels", "nlevels", "labels",
                "labcex", "drawlabels", "method", "vfont", "lty", "lwd")

# Opens the plot of a 2-D grid: axes, labels, limits (log axes too), with
# the grid's range as the default limits.
open_frame <- function(g, names, dots, xaxs = "i", yaxs = "i") {
  args <- with_defaults(list(xlim = range(g$x), ylim = range(g$y), xlab = names[1L],
                             ylab = names[2L], xaxs = xaxs, yaxs = yaxs),
                        dots[setdiff(names(dots), layer_args)])
  do.call(graphics::plot, c(list(NA, NA, type = "n"), args))
}

# Raster images have no seams between cells; devices without raster
# support, and log axes (where cells are not equal), get rectangles.
use_raster <- function(log = NULL) {
  !any(log_axes(log)) &&
    grDevices::dev.capabilities("rasterImage")$rasterImage %in% c("yes", "non-missing")
}

plot_image <- function(fit, logdensity, probs, ngrid, points, key, dots) {
  g <- density_grid(fit, logdensity, ngrid)
  layer <- with_defaults(list(col = density_palette(), zlim = range(g$z[g$inside])),
                         dots[intersect(names(dots), layer_args)])
  if (key) {
    old <- graphics::par(c("plt", "usr"))
    on.exit(restore_after_key(old$plt))
    narrow_for_key()
  }
  open_frame(g, column_names(fit), dots)
  if (is.null(layer$useRaster)) layer$useRaster <- use_raster(dots$log)
  layer[c("lty", "lwd", "levels", "nlevels", "labels", "labcex", "drawlabels", "method",
          "vfont")] <- NULL
  do.call(graphics::image, c(list(g$x, g$y, g$z, add = TRUE), layer))
  mask_outside(g$outline)
  hdr_contours(g, hdr_levels(fit, probs), hdr_labels(probs), logdensity)
  if (points) graphics::points(fit$x, pch = 20L, cex = 0.35, col = "grey20")
  if (key) draw_key(layer$col, layer$zlim, density_label(logdensity))
  fit
}

# Contour lines at the given density levels inside the support, labelled
# unless `labels` is NULL; `...` goes to contour() (lty, lwd).
hdr_contours <- function(g, levels, labels, logdensity, col = "grey10", labcex = 0.8, ...) {
  z <- g$z
  z[!g$inside] <- NA
  lev <- if (logdensity) log(levels) else levels
  keep <- is.finite(lev) & !duplicated(lev)
  graphics::contour(g$x, g$y, z, levels = lev[keep], drawlabels = FALSE, add = TRUE, col = col,
                    ...)
  if (!is.null(labels)) {
    label_contours(g$x, g$y, z, lev[keep], rep_len(labels, length(lev))[keep], cex = labcex)
  }
}

plot_contour <- function(fit, logdensity, probs, ngrid, points, dots) {
  g <- density_grid(fit, logdensity, ngrid)
  open_frame(g, column_names(fit), dots, xaxs = "r", yaxs = "r")
  layer <- with_defaults(list(col = "black", labcex = 0.8, drawlabels = TRUE,
                              labels = hdr_labels(probs), lty = "solid", lwd = 1),
                         dots[intersect(names(dots), c("col", "lty", "lwd", "labcex",
                                                       "drawlabels", "labels"))])
  hdr_contours(g, hdr_levels(fit, probs), if (isTRUE(layer$drawlabels)) layer$labels,
               logdensity, col = layer$col, labcex = layer$labcex, lty = layer$lty,
               lwd = layer$lwd)
  graphics::polygon(g$outline[, 1L], g$outline[, 2L], border = "grey40", lty = 2L)
  if (points) graphics::points(fit$x, pch = 20L, cex = 0.35, col = "grey40")
  fit
}

# Labels nested contour lines along one ray from the grid's maximum, the
# ray along which the lines lie farthest apart on the device, so labels
# neither pile up where the lines crowd nor overlap each other; each label
# sits on a patch of the background for legibility.
label_contours <- function(x, y, z, levels, labels, cex = 0.8) {
  if (!length(levels)) return(invisible())
  top <- which(z == max(z, na.rm = TRUE), arr.ind = TRUE)[1L, ]
  to_in <- function(px, py) cbind(graphics::grconvertX(px, "user", "inches"),
                                  graphics::grconvertY(py, "user", "inches"))
  centre <- to_in(x[top[1L]], y[top[2L]])
  lines <- grDevices::contourLines(x, y, z, levels = levels)
  if (!length(lines)) return(invisible())
  level_of <- match(vapply(lines, `[[`, 0, "level"), levels)
  pts <- lapply(seq_along(levels), function(k) {
    parts <- lines[level_of == k]
    if (!length(parts)) return(NULL)
    do.call(rbind, lapply(parts, function(l) to_in(l$x, l$y)))
  })
  width <- max(graphics::strwidth(labels, units = "inches", cex = cex))
  height <- graphics::strheight("0%", units = "inches", cex = cex)
  angles <- seq(0, 2 * pi, length.out = 25L)[-25L]
  # For each direction: where each line meets the ray, and how far apart
  # successive labels are relative to the room a label needs along it.
  along <- lapply(angles, function(a) {
    hits <- t(vapply(pts, function(p) {
      if (is.null(p)) return(c(NA_real_, NA_real_, NA_real_))
      d <- sweep(p, 2L, centre)
      off <- abs(atan2(sin(atan2(d[, 2L], d[, 1L]) - a), cos(atan2(d[, 2L], d[, 1L]) - a)))
      i <- which.min(off)
      c(p[i, ], sqrt(sum(d[i, ]^2)))
    }, numeric(3L)))
    need <- abs(cos(a)) * width + abs(sin(a)) * height
    r <- sort(hits[is.finite(hits[, 3L]), 3L])
    gap <- if (length(r) > 1L) min(diff(r)) else Inf
    list(hits = hits, score = min(gap / need, r[1L] / need))
  })
  best <- along[[which.max(vapply(along, `[[`, 0, "score"))]]$hits
  ok <- is.finite(best[, 3L])
  # The patches are sized in inches, so that log axes do not stretch them.
  w <- graphics::strwidth(labels[ok], units = "inches", cex = cex) * 0.575
  h <- height * 0.75
  to_user <- function(px, py) list(x = graphics::grconvertX(px, "inches", "user"),
                                   y = graphics::grconvertY(py, "inches", "user"))
  lo <- to_user(best[ok, 1L] - w, best[ok, 2L] - h)
  hi <- to_user(best[ok, 1L] + w, best[ok, 2L] + h)
  at <- to_user(best[ok, 1L], best[ok, 2L])
  bg <- graphics::par("bg")
  if (identical(bg, "transparent")) bg <- "white"
  graphics::rect(lo$x, lo$y, hi$x, hi$y, col = grDevices::adjustcolor(bg, 0.8), border = NA)
  graphics::text(at$x, at$y, labels[ok], cex = cex, col = "grey10")
  invisible()
}

# Returns persp()'s viewing transformation, for trans3d().
plot_persp <- function(fit, logdensity, ngrid, dots) {
  g <- density_grid(fit, logdensity, ngrid)
  z <- g$z
  z[!g$inside] <- NA
  names <- column_names(fit)
  # Facet colours by the mean height of each facet's corners.
  mid <- (z[-1L, -1L] + z[-ngrid, -1L] + z[-1L, -ngrid] + z[-ngrid, -ngrid]) / 4
  pal <- density_palette()
  span <- range(mid, na.rm = TRUE)
  facet <- pal[pmax(1L, ceiling((mid - span[1L]) / max(diff(span), 1e-300) * length(pal)))]
  args <- with_defaults(list(xlab = names[1L], ylab = names[2L], zlab = density_label(logdensity),
                             theta = -35, phi = 30, col = facet, border = NA,
                             ticktype = "detailed", shade = 0.3), dots)
  zlab <- args$zlab
  if (identical(args$ticktype, "detailed")) args$zlab <- ""
  view <- do.call(graphics::persp, c(list(g$x, g$y, z), args))
  if (identical(args$ticktype, "detailed")) {
    z_axis_label(view, range(g$x), range(g$y), range(z, na.rm = TRUE), zlab, args)
  }
  view
}

# persp() writes the z label at a fixed distance from its axis, over
# detailed tick labels; this writes it beyond them, left of the vertical
# box edge farthest left on the device, where persp() draws the z axis.
z_axis_label <- function(view, xr, yr, zr, label, args) {
  corners <- expand.grid(x = xr, y = yr)
  low <- grDevices::trans3d(corners$x, corners$y, zr[1L], view)
  high <- grDevices::trans3d(corners$x, corners$y, zr[2L], view)
  mid_x <- (low$x + high$x) / 2
  edge <- which.min(mid_x)
  ticks <- pretty(zr, if (is.null(args$nticks)) 5L else args$nticks)
  ticks <- ticks[ticks >= zr[1L] & ticks <= zr[2L]]
  cex <- if (is.null(args$cex.axis)) 1 else args$cex.axis
  room <- max(graphics::strwidth(format(ticks), cex = cex)) +
    3 * graphics::strheight("M", cex = cex)
  graphics::text(mid_x[edge] - room, (low$y[edge] + high$y[edge]) / 2, label, srt = 90,
                 xpd = NA, cex = if (is.null(args$cex.lab)) 1 else args$cex.lab)
}

# Share of the plot region's width the key takes, on its right.
key_share <- 0.14

narrow_for_key <- function() {
  plt <- graphics::par("plt")
  plt[2L] <- plt[2L] - key_share * (plt[2L] - plt[1L])
  graphics::par(plt = plt)
}

# Gives back the caller's plot region, with user coordinates stretched
# over it so that points() or lines() added next still land on the image.
restore_after_key <- function(plt) {
  usr <- graphics::par("usr")
  now <- graphics::par("plt")
  usr[2L] <- usr[1L] + (usr[2L] - usr[1L]) * (plt[2L] - plt[1L]) / (now[2L] - now[1L])
  graphics::par(plt = plt)
  graphics::par(usr = usr)
}

# A vertical colour key right of the main panel, drawn in the region
# narrow_for_key() left; the main panel's region and coordinates are
# current again afterwards.
draw_key <- function(col, zlim, label, at = NULL, labels = TRUE) {
  main <- graphics::par(c("usr", "plt", "xlog", "ylog"))
  width <- main$plt[2L] - main$plt[1L]
  key_plt <- c(main$plt[2L] + 0.04 * width, main$plt[2L] + 0.08 * width, main$plt[3:4])
  graphics::par(plt = key_plt, new = TRUE)
  on.exit({
    graphics::par(plt = main$plt, xlog = main$xlog, ylog = main$ylog, new = FALSE)
    graphics::par(usr = main$usr)
  })
  key_bar(col, zlim, label, at, labels)
}

key_bar <- function(col, zlim, label, at = NULL, labels = TRUE, cex = 0.8) {
  graphics::plot.new()
  graphics::plot.window(c(0, 1), zlim, xaxs = "i", yaxs = "i")
  graphics::rasterImage(grDevices::as.raster(matrix(rev(col), ncol = 1L)), 0, zlim[1L], 1, zlim[2L],
                        interpolate = FALSE)
  graphics::box()
  graphics::axis(4L, at = at, labels = labels, las = 1L, cex.axis = cex)
  graphics::mtext(label, side = 3L, line = 0.5, cex = cex)
}

# D >= 3: 1-D marginals on the diagonal; below it, each pair's 2-D
# marginal as an image coloured by highest-density region (one key for
# every panel, whatever the units); above it, that marginal's
# highest-density contours over the sample's projection.
plot_pairs <- function(fit, probs, ngrid, points, key, nsim, seed, dots) {
  D <- fit$D
  names <- column_names(fit)
  palette <- if (is.null(dots$col)) density_palette() else dots$col
  shades <- rev(palette)
  old <- graphics::par(c("mfrow", "mar", "oma", "mgp", "las", "cex"))
  on.exit(graphics::par(old))
  panels <- matrix(seq_len(D * D), D, D, byrow = TRUE)
  graphics::layout(if (key) cbind(panels, D * D + 1L) else panels,
                   widths = c(rep(1, D), if (key) graphics::lcm(2.6)))
  # layout() shrinks text for three or more rows; the panels are large
  # enough for the usual size.
  graphics::par(mar = rep(0.25, 4L), mgp = c(2, 0.6, 0), las = 1L, cex = 0.9,
                oma = c(3.5, 4, if (is.null(dots$main)) 1.5 else 3.5, if (key) 0.5 else 1.5))
  pair <- list()
  for (i in seq_len(D)) for (j in seq_len(D)) if (i > j) {
    pair[[paste(j, i)]] <- marginal(fit, c(j, i), ngrid = ngrid, nsim = nsim, seed = seed)
  }
  for (i in seq_len(D)) {
    for (j in seq_len(D)) {
      if (i == j) {
        m <- marginal(fit, i, ngrid = 4L * ngrid, nsim = nsim, seed = seed)
        graphics::plot(m$x, m$y, type = "l", axes = FALSE, xlab = "", ylab = "",
                       ylim = c(0, 1.25 * max(m$y)))
        graphics::box()
        graphics::mtext(names[i], side = 3L, line = -1.6, cex = 1.1, font = 2)
      } else if (i > j) {
        m <- pair[[paste(j, i)]]
        graphics::image(m$x, m$y, hdr_coverage(m$z), zlim = c(0, 1), col = shades,
                        axes = FALSE, xlab = "", ylab = "", useRaster = use_raster())
        mask_outside(m$support)
      } else {
        m <- transpose_marginal(pair[[paste(i, j)]])
        graphics::plot(NA, NA, xlim = range(m$x), ylim = range(m$y), axes = FALSE,
                       xlab = "", ylab = "", xaxs = "i", yaxs = "i")
        if (points) graphics::points(fit$x[, c(j, i)], pch = 20L, cex = 0.3, col = "grey45")
        g <- list(x = m$x, y = m$y, z = m$z, inside = m$z > 0)
        levels <- grid_hdr_levels(m$z, 1, probs)
        hdr_contours(g, levels, hdr_labels(probs), FALSE, col = "grey10", labcex = 0.75)
        graphics::polygon(m$support[, 1L], m$support[, 2L], border = "grey40", lty = 2L)
        graphics::box()
      }
      if (i == D) graphics::axis(1L, cex.axis = 0.9)
      if (j == 1L && i != 1L) graphics::axis(2L, cex.axis = 0.9)
    }
  }
  if (key) {
    graphics::par(mar = c(0.25, 0.2, 2.5, 3.2))
    key_bar(shades, c(0, 1), "region", at = c(0, probs, 1),
            labels = hdr_labels(c(0, probs, 1)))
  }
  if (!is.null(dots$main)) graphics::mtext(dots$main, side = 3L, outer = TRUE, line = 1.2, font = 2)
  fit
}

# Each grid cell's highest-density region: the share of the grid's mass
# in cells at least as dense (0 at the mode, 1 at the edge).
hdr_coverage <- function(z) {
  v <- as.vector(z)
  order_desc <- order(v, decreasing = TRUE)
  share <- numeric(length(v))
  share[order_desc] <- cumsum(pmax(v[order_desc], 0)) / sum(pmax(v, 0))
  matrix(share, nrow(z), ncol(z))
}

transpose_marginal <- function(m) {
  list(x = m$y, y = m$x, z = t(m$z), support = m$support[, 2:1, drop = FALSE])
}

plot_marginal_image <- function(m, probs, col, points = NULL, axes = TRUE, ...) {
  dots <- list(...)
  args <- with_defaults(list(col = col, axes = axes, useRaster = use_raster(dots$log)), dots)
  do.call(graphics::image, c(list(m$x, m$y, m$z), args))
  mask_outside(m$support)
  levels <- grid_hdr_levels(m$z, 1, probs)
  g <- list(x = m$x, y = m$y, z = m$z, inside = m$z > 0)
  hdr_contours(g, levels, hdr_labels(probs), FALSE, col = "grey15", labcex = 0.7)
  if (!is.null(points)) graphics::points(points, pch = ".", col = "grey30")
}

plot.logconcave_marginal <- function(x, probs = c(0.25, 0.5, 0.75, 0.95), ..., prob) {
  if (!missing(prob)) probs <- renamed_probs(prob)
  probs <- check_probs(probs)
  dots <- list(...)
  if (length(x$dims) == 1L) {
    args <- with_defaults(list(xlab = x$names, ylab = "marginal density", type = "l"), dots)
    do.call(graphics::plot, c(list(x$x, x$y), args))
  } else {
    args <- with_defaults(list(xlab = x$names[1L], ylab = x$names[2L]), dots)
    col <- if (is.null(args$col)) density_palette() else args$col
    args$col <- NULL
    do.call(plot_marginal_image, c(list(x, probs, col), args))
  }
  invisible(x)
}
