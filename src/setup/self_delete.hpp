// The uninstaller cannot delete its own file while it runs: it leaves that, and
// the then empty install folder, to a hidden cmd started just before it ends.
#pragma once

#include <string>
#include <string_view>

namespace bw::setup {

// The command line for cmd: wait about two seconds, delete `uninstaller`, remove
// `folder` when it is empty. Paths go in double quotes, inside which cmd treats
// "&", "^", "(", ")" and spaces as text. A path holding a character that cmd
// still acts on there ("%" expands a variable, a double quote ends the quoting,
// a control character ends the line) is never handed to cmd: the result is
// then empty, and the uninstaller's file stays behind.
std::wstring selfDeleteCommand(std::wstring_view uninstaller, std::wstring_view folder);

}  // namespace bw::setup
