#include "app/driver.h"

#include "foundation/fatal.h"

namespace {

// Stands in until the driver's stages land: a run ends at setup with a clear message.
class cSearchDriver final : public iSearchRun {
 public:
  void LoadSettingsAndOpenIndex(const cCommandLine&) override {
    QEL::Fatal("This build of kestrum cannot search yet: its search driver is not built.");
  }
  void ProcessQuerySet(int) override {}
  void CloseIndexes() override {}
};

}  // namespace

std::unique_ptr<iSearchRun> MakeSearchRun() { return std::make_unique<cSearchDriver>(); }
