// Test support: mutation fuzzing. A Mutator turns valid documents into damaged
// ones (bytes flipped, cut, repeated, swapped, and tokens that trip parsers:
// brackets, quotes, escapes, huge numbers, long nesting), from a fixed seed so a
// failure repeats. fuzzRounds() is the number of rounds a target runs: the given
// default, or BW_FUZZ_ROUNDS from the environment (0: no end, for a long run by
// hand). Every target must answer each input with a value or an error; a crash,
// a sanitizer report or a hang is the finding.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bw::test {

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : state_(seed) {}

  // One to four mutations of one of `corpus` (not empty), chosen at random.
  std::string mutate(const std::vector<std::string>& corpus);
  // One mutation of `input`.
  void mutateOnce(std::string& input);

  // Uniform in [0, n); n > 0.
  std::size_t below(std::size_t n);

 private:
  std::uint64_t next();

  std::uint64_t state_;
};

// The rounds a target runs: BW_FUZZ_ROUNDS when set (0 for no end), else `byDefault`.
std::uint64_t fuzzRounds(std::uint64_t byDefault);

// Runs `target` on fuzzRounds(byDefault) inputs mutated from `corpus`, the
// mutator seeded with `seed`. When `target` throws, the test fails with the
// input (escaped) and the round; the run then goes on.
void fuzz(std::uint64_t seed, const std::vector<std::string>& corpus, std::uint64_t byDefault,
          const std::function<void(const std::string& input)>& target);

}  // namespace bw::test
