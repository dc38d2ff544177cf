// The library's code lives in the subsystem folders (host, grid, objective,
// optimizer, integral, kernel), whose objects the configure script lists in
// src/Makevars. This file is intentionally empty: R's package checks look
// for at least one source file directly in src/ and warn about the package
// otherwise.
