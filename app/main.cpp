#include "app/driver.h"
#include "app/program.h"
#include "foundation/fatal.h"

int main(int argc, char** argv) {
  // Before anything prints or starts a thread: a fatal line never continues a progress text,
  // and SIGINT and SIGTERM leave no temporary file behind.
  QEL::TrackConsoleLines();
  QEL::EndOnInterrupt();
  return RunProgram(argc, argv, MakeSearchRun);
}
