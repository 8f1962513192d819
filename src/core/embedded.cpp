/*
 * Finds a compiled-in file by exact path, scanning the table in order.
 */
#include "core/embedded.hpp"

namespace bw {

const EmbeddedFile* findEmbedded(std::string_view path) {
  for (const auto& f : embeddedFiles()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

}  // namespace bw
