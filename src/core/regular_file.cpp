/*
 * Gives an open handle a single owner: assignment closes its own first, then leaves kClosed in the
 * source.
 */
#include "core/regular_file.hpp"

namespace bw {

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kClosed);
    size_ = other.size_;
    modified_ = other.modified_;
  }
  return *this;
}

RegularFile::~RegularFile() { close(); }

}  // namespace bw
