// Messages per speaker of one group on one day, for the activity statistics:
// the counts lie in one array in the order the speakers first wrote (a report
// walks it without chasing pointers), found by an open-addressing index of
// the speakers' slot numbers. About 24 bytes per speaker.
//
// Not thread-safe (the owner's lock guards it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bw {

class SpeakerCounts {
 public:
  struct Entry {
    std::uint32_t slot = 0;
    std::int64_t count = 0;
  };

  // The count of `slot`, 0 for a new one.
  std::int64_t& operator[](std::uint32_t slot) {
    if ((entries_.size() + 1) * 2 > index_.size()) grow();
    std::size_t mask = index_.size() - 1;
    for (std::size_t at = spot(slot, mask);; at = (at + 1) & mask) {
      std::uint32_t held = index_[at];
      if (held == 0) {
        entries_.push_back({slot, 0});
        index_[at] = static_cast<std::uint32_t>(entries_.size());
        return entries_.back().count;
      }
      if (entries_[held - 1].slot == slot) return entries_[held - 1].count;
    }
  }

  // The entry of `slot`, or nullptr.
  const Entry* find(std::uint32_t slot) const {
    if (index_.empty()) return nullptr;
    std::size_t mask = index_.size() - 1;
    for (std::size_t at = spot(slot, mask);; at = (at + 1) & mask) {
      std::uint32_t held = index_[at];
      if (held == 0) return nullptr;
      if (entries_[held - 1].slot == slot) return &entries_[held - 1];
    }
  }

  const std::vector<Entry>& entries() const { return entries_; }

  // Gives every speaker the slot `renumbered[slot]`. REQUIRES: no two the same.
  void renumber(const std::vector<std::uint32_t>& renumbered) {
    std::vector<Entry> old = std::move(entries_);
    entries_.clear();
    index_.clear();
    entries_.reserve(old.size());
    for (const Entry& e : old) (*this)[renumbered[e.slot]] = e.count;
  }

 private:
  static std::size_t spot(std::uint32_t slot, std::size_t mask) {
    return (static_cast<std::size_t>(slot) * 0x9E3779B97F4A7C15ULL >> 32) & mask;
  }

  void grow() {
    std::vector<std::uint32_t> index(index_.empty() ? 16 : index_.size() * 2, 0);
    std::size_t mask = index.size() - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      std::size_t at = spot(entries_[i].slot, mask);
      while (index[at] != 0) at = (at + 1) & mask;
      index[at] = static_cast<std::uint32_t>(i + 1);
    }
    index_ = std::move(index);
  }

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> index_;  // entry position + 1; 0 is free
};

}  // namespace bw
