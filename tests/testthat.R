library(testthat)
library(quimbrel)

test_check("quimbrel")
