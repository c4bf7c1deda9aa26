#pragma once

// The search driver: setup and program-mode dispatch, the search job and close.

#include <memory>

#include "app/program.h"

// The run of the program, as RunProgram drives it.
std::unique_ptr<iSearchRun> MakeSearchRun();
