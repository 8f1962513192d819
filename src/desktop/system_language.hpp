// The user's interface language as the system reports it. Read anew at every
// call; thread-safe. One implementation per platform (posix/, windows/).
#pragma once

namespace bw::desktop {

// Whether the user's interface language is Chinese (any region).
bool systemLanguageIsChinese();

}  // namespace bw::desktop
