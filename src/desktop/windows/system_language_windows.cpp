// The interface language on Windows: the user's display language.
#include <windows.h>

#include "desktop/system_language.hpp"

namespace bw::desktop {

bool systemLanguageIsChinese() { return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_CHINESE; }

}  // namespace bw::desktop
