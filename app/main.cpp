#include "app/driver.h"
#include "app/program.h"

int main(int argc, char** argv) { return RunProgram(argc, argv, MakeSearchRun); }
