/*
 * Damages sample documents at random and feeds them to a target, round after round. All choices
 * come from one generator whose whole state is a single number, so the same seed and corpus give
 * the same inputs in the same order. fuzz() uses one Mutator for the whole run, which means the
 * input of a round depends on every draw before it: to see round 500 again, run from round 0.
 */
#include "support/fuzz.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace bw::test {

namespace {

// Pieces that reach the corners of parsers of JSON, paths and bracketed codes.
constexpr std::string_view kTokens[] = {
    "{",
    "}",
    "[",
    "]",
    "\"",
    ",",
    ":",
    "\\",
    "\\u",
    "\\ud800",
    "\\u0000",
    "null",
    "true",
    "-",
    "0",
    "1e400",
    "-1e400",
    "1e-400",
    "18446744073709551616",
    "-9223372036854775809",
    "0.5",
    "NaN",
    "/",
    "//",
    "/../",
    "%",
    "%2e%2e",
    "%00",
    "{id}",
    "?",
    "[CQ:",
    "[CQ:at,qq=",
    "[CQ:image,file=",
    "&#91;",
    "&amp;",
    "=",
    "\r\n",
    "\xff",
    "\xe6\xac",
    "\xf0\x9f\x98\x80",
    " ",
};

}  // namespace

std::uint64_t Mutator::next() {
  // splitmix64: small, fast and the same everywhere.
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// n must not be 0, as the remainder would divide by zero. For the small ranges used here the bias
// of the remainder is negligible.
std::size_t Mutator::below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

void Mutator::mutateOnce(std::string& s) {
  // One past the last byte is allowed, so insertions can append and an empty string still works;
  // the cases that need an existing byte check for it and otherwise change nothing.
  const std::size_t at = below(s.size() + 1);
  // Between 1 and 64 bytes; erase() and substr() stop at the end of the string by themselves. It
  // is drawn even for cases that ignore it, and adding or removing a draw changes what every seed
  // produces.
  const std::size_t span = 1 + below(64);
  switch (below(9)) {
    case 0:  // flip a byte
      // Flips a single bit of the byte.
      if (at < s.size()) s[at] = static_cast<char>(s[at] ^ (1 << below(8)));
      break;
    case 1:  // a random byte
      s.insert(at, 1, static_cast<char>(below(256)));
      break;
    case 2:  // cut a piece
      if (at < s.size()) s.erase(at, span);
      break;
    case 3:  // repeat a piece
      if (at < s.size()) s.insert(at, s.substr(at, span));
      break;
    case 4:  // cut the end
      s.resize(at);
      break;
    // Two of the nine cases lead here, so tokens come up twice as often as any other kind of
    // damage.
    case 5:  // a token
    case 6:
      s.insert(at, kTokens[below(std::size(kTokens))]);
      break;
    case 7: {  // swap two pieces
      const std::size_t other = below(s.size() + 1);
      if (at < s.size() && other < s.size()) std::swap(s[at], s[other]);
      break;
    }
    default: {  // long nesting
      // Mostly within what decoders accept, sometimes far beyond.
      const std::size_t depth = 1 + below(below(4) == 0 ? 200'000 : 80);
      const char open = below(2) == 0 ? '[' : '{';
      s.insert(at, std::string(depth, open));
      break;
    }
  }
}

std::string Mutator::mutate(const std::vector<std::string>& corpus) {
  std::string s = corpus[below(corpus.size())];
  const std::size_t times = 1 + below(4);
  for (std::size_t i = 0; i < times; ++i) mutateOnce(s);
  return s;
}

std::uint64_t fuzzRounds(std::uint64_t byDefault) {
  const char* env = std::getenv("BW_FUZZ_ROUNDS");
  if (env == nullptr || *env == '\0') return byDefault;
  char* end = nullptr;
  const unsigned long long rounds = std::strtoull(env, &end, 10);
  // Text without a number, or with anything after it, counts as unset: "500" gives 500 rounds,
  // "500x" the default.
  if (end == env || *end != '\0') return byDefault;
  return rounds == 0 ? std::numeric_limits<std::uint64_t>::max() : rounds;
}

void fuzz(std::uint64_t seed, const std::vector<std::string>& corpus, std::uint64_t byDefault,
          const std::function<void(const std::string& input)>& target) {
  Mutator mutator(seed);
  const std::uint64_t rounds = fuzzRounds(byDefault);
  for (std::uint64_t round = 0; round < rounds; ++round) {
    const std::string input = mutator.mutate(corpus);
    try {
      target(input);
    } catch (const std::exception& e) {
      ADD_FAILURE() << fmt::format("round {} (seed {}): {}\ninput: {:?}", round, seed, e.what(),
                                   input.substr(0, 2000));
    }
  }
}

}  // namespace bw::test
