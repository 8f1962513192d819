// setup.exe: installs Brasswick for the current user, or uninstalls it when run
// as uninstall.exe or with "/uninstall" first.
#include <windows.h>

#include "core/clock.hpp"
#include "setup/setup.hpp"
#include "setup/system.hpp"
#include "setup/texts.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace bw::setup;
  auto self = programFile();
  if (!self) return 1;
  auto args = arguments();
  bw::RealClock clock;
  Run run{parseOptions(self->native(), args), texts(chineseInterface()), *self, clock};
  return run.options.uninstall ? uninstall(run) : install(run);
}
