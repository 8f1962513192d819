/*
 * Always answers false, which sends the caller to its fallback.
 */
#include "desktop/windows/embedded_view.hpp"

namespace bw::desktop {

bool openEmbeddedView(const std::string&) { return false; }

}  // namespace bw::desktop
