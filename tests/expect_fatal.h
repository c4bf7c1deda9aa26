#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

// Death tests see only standard error, while fatal messages go to standard output: the child
// sends its standard output to standard error before running the statement.
#define EXPECT_FATAL(statement, regex)                                                  \
  EXPECT_EXIT(                                                                          \
      {                                                                                 \
        std::fflush(stdout);                                                            \
        ::dup2(STDERR_FILENO, STDOUT_FILENO);                                           \
        statement;                                                                      \
      },                                                                                \
      ::testing::ExitedWithCode(1), regex)
