// The interface language on POSIX: the locale variables, in the order the C
// library reads them for messages.
#include <cstdlib>

#include "core/text.hpp"
#include "desktop/system_language.hpp"

namespace bw::desktop {

bool systemLanguageIsChinese() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return startsWithFoldAscii(value, "zh");
  }
  return false;
}

}  // namespace bw::desktop
