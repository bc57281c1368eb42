// A deterministic corpus of the kinds of data an application bundle carries: prose,
// program source, machine code and tables, raw pixels, long runs, noise, and a mix of all
// of them. The same kind, size and seed give the same bytes on every machine and compiler:
// the generator uses its own pseudo-random sequence and no library distributions.
//
// The golden-bytes test pins the compressed form of this corpus, and the benchmarks
// measure on it, so changing any generator here changes the pinned values.
//
// Below it, the small generators the unit tests build their cases from (declared at the
// end, defined in corpus.cpp). They use std::mt19937, whose sequence the standard fixes;
// the tests' expectations rest on their exact bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/bytes.h"

namespace testsupport {

enum class Kind { Text, Source, Binary, Image, Runs, Random, Mixed };

inline constexpr std::array<Kind, 7> kAllKinds{Kind::Text, Kind::Source, Kind::Binary, Kind::Image,
                                               Kind::Runs, Kind::Random, Kind::Mixed};

inline const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "text";
    case Kind::Source:
      return "source";
    case Kind::Binary:
      return "binary";
    case Kind::Image:
      return "image";
    case Kind::Runs:
      return "runs";
    case Kind::Random:
      return "random";
    case Kind::Mixed:
      return "mixed";
  }
  return "?";
}

// splitmix64: tiny, fast and fully specified.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in 0..n-1 (n > 0); the slight bias of the modulo does not matter here.
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
  // Skewed towards 0: small indices are drawn far more often, as common words are.
  std::uint32_t skewed(std::uint32_t n) {
    const double u = static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0);
    return std::min(n - 1, static_cast<std::uint32_t>(u * u * u * n));
  }

 private:
  std::uint64_t state_;
};

namespace detail {

inline std::vector<std::string> make_words(Rng& rng, std::size_t count) {
  static constexpr std::string_view kSyllables[] = {
      "an",  "re",  "ti",  "on",  "ar",  "chi", "ve",  "bun", "dle",  "en", "try", "com", "pres",
      "sed", "da",  "ta",  "win", "dow", "ma",  "tch", "le",  "ngth", "co", "de",  "st",  "ream",
      "in",  "put", "out", "by",  "tes", "fi",  "na",  "me",  "ti",   "ou", "ght", "ly",  "ing"};
  std::vector<std::string> words;
  while (words.size() < count) {
    std::string w;
    const std::uint32_t parts = 1 + rng.below(4);
    for (std::uint32_t i = 0; i < parts; ++i)
      w += kSyllables[rng.below(std::size(kSyllables))];
    words.push_back(std::move(w));
  }
  return words;
}

inline void text(Rng& rng, Bytes& out, std::size_t end) {
  const std::vector<std::string> words = make_words(rng, 1500);
  bool sentence_start = true;
  while (out.size() < end) {
    std::string w = words[rng.skewed(static_cast<std::uint32_t>(words.size()))];
    if (sentence_start) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    sentence_start = false;
    out.insert(out.end(), w.begin(), w.end());
    const std::uint32_t r = rng.below(100);
    if (r < 7) {
      out.push_back('.');
      sentence_start = true;
      out.push_back(rng.below(6) == 0 ? '\n' : ' ');
    } else if (r < 12) {
      out.push_back(',');
      out.push_back(' ');
    } else {
      out.push_back(' ');
    }
  }
}

inline void source(Rng& rng, Bytes& out, std::size_t end) {
  static constexpr std::string_view kTemplates[] = {"if (@ != nullptr) {\n",
                                                    "for (int @ = 0; @ < @; ++@) {\n",
                                                    "@ = @ + @;\n",
                                                    "return @;\n",
                                                    "}\n",
                                                    "@(@, @);\n",
                                                    "// @ the @ before @\n",
                                                    "const auto @ = @[@];\n",
                                                    "while (@ < @) @ += #;\n",
                                                    "#define @ #\n",
                                                    "static int @(int @) {\n"};
  const std::vector<std::string> names = make_words(rng, 300);
  int depth = 0;
  while (out.size() < end) {
    const std::string_view t = kTemplates[rng.below(std::size(kTemplates))];
    if (t == "}\n" && depth > 0) --depth;
    out.insert(out.end(), static_cast<std::size_t>(2 * depth), ' ');
    for (char c : t) {
      if (c == '@') {
        const std::string& n = names[rng.skewed(static_cast<std::uint32_t>(names.size()))];
        out.insert(out.end(), n.begin(), n.end());
      } else if (c == '#') {
        const std::string n = std::to_string(rng.below(5000));
        out.insert(out.end(), n.begin(), n.end());
      } else {
        out.push_back(static_cast<std::uint8_t>(c));
      }
    }
    if (t.back() == '\n' && t[t.size() - 2] == '{' && depth < 8) ++depth;
  }
}

inline void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Machine-code-like stretches (a few hundred favourite instruction words with varying
// operands), ascending pointer tables, zero padding and symbol strings.
inline void binary(Rng& rng, Bytes& out, std::size_t end) {
  std::array<std::uint32_t, 256> ops{};
  for (auto& op : ops)
    op = static_cast<std::uint32_t>(rng.next());
  const std::vector<std::string> symbols = make_words(rng, 200);
  std::uint32_t address = 0x10004000u;
  while (out.size() < end) {
    switch (rng.below(8)) {
      case 0: {  // pointer table
        const std::uint32_t n = 8 + rng.below(64);
        for (std::uint32_t i = 0; i < n; ++i) {
          address += 8 * (1 + rng.below(16));
          put32(out, address);
          put32(out, 1);
        }
        break;
      }
      case 1:  // padding
        out.insert(out.end(), 16 * (1 + rng.below(32)), 0);
        break;
      case 2: {  // symbol strings
        const std::uint32_t n = 4 + rng.below(24);
        for (std::uint32_t i = 0; i < n; ++i) {
          const std::string& s = symbols[rng.skewed(static_cast<std::uint32_t>(symbols.size()))];
          out.push_back('_');
          out.insert(out.end(), s.begin(), s.end());
          out.push_back(0);
        }
        break;
      }
      default: {  // code
        const std::uint32_t n = 16 + rng.below(128);
        for (std::uint32_t i = 0; i < n; ++i) {
          std::uint32_t op = ops[rng.skewed(static_cast<std::uint32_t>(ops.size()))];
          if (rng.below(3) == 0) op ^= (rng.below(4096)) << 5;  // a varying operand
          put32(out, op);
        }
        break;
      }
    }
  }
}

// Raw RGB rows: smooth gradients with mild noise and flat rectangles.
inline void image(Rng& rng, Bytes& out, std::size_t end) {
  constexpr std::uint32_t kWidth = 320;
  std::uint32_t row = 0;
  const std::uint32_t phase = rng.below(256);
  while (out.size() < end) {
    const bool flat = rng.below(10) == 0;
    const std::uint32_t flat_colour = static_cast<std::uint32_t>(rng.next());
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      if (flat && x > kWidth / 4 && x < kWidth / 2) {
        out.push_back(static_cast<std::uint8_t>(flat_colour));
        out.push_back(static_cast<std::uint8_t>(flat_colour >> 8));
        out.push_back(static_cast<std::uint8_t>(flat_colour >> 16));
        continue;
      }
      const std::uint32_t noise = rng.below(4);
      out.push_back(static_cast<std::uint8_t>((x + phase) / 2 + noise));
      out.push_back(static_cast<std::uint8_t>(row + noise));
      out.push_back(static_cast<std::uint8_t>((x ^ row) / 4 + noise));
    }
    ++row;
  }
}

inline void runs(Rng& rng, Bytes& out, std::size_t end) {
  static constexpr std::uint8_t kValues[] = {0x00, 0xFF, 0x20, 0x41, 0x0A, 0x7F};
  while (out.size() < end) {
    const std::uint32_t length = rng.below(4) == 0 ? 200 + rng.below(2000) : 1 + rng.below(12);
    out.insert(out.end(), length, kValues[rng.below(std::size(kValues))]);
  }
}

inline void noise(Rng& rng, Bytes& out, std::size_t end) {
  while (out.size() < end)
    out.push_back(static_cast<std::uint8_t>(rng.next()));
}

inline void fill(Kind kind, Rng& rng, Bytes& out, std::size_t end);

// Stretches of every other kind, from 4 KiB to 256 KiB each, so the compressor crosses
// from one kind of data to another inside its window and inside its blocks.
inline void mixed(Rng& rng, Bytes& out, std::size_t end) {
  static constexpr Kind kParts[] = {Kind::Text,  Kind::Source, Kind::Binary,
                                    Kind::Image, Kind::Runs,   Kind::Random};
  static constexpr std::uint32_t kWeights[] = {5, 4, 5, 3, 1, 2};  // noise and runs rarer
  while (out.size() < end) {
    std::uint32_t pick = rng.below(20);
    std::size_t k = 0;
    while (pick >= kWeights[k]) {
      pick -= kWeights[k];
      ++k;
    }
    const std::size_t stretch = 4096 + rng.below(256 * 1024 - 4096);
    fill(kParts[k], rng, out, std::min(end, out.size() + stretch));
  }
}

inline void fill(Kind kind, Rng& rng, Bytes& out, std::size_t end) {
  switch (kind) {
    case Kind::Text:
      text(rng, out, end);
      break;
    case Kind::Source:
      source(rng, out, end);
      break;
    case Kind::Binary:
      binary(rng, out, end);
      break;
    case Kind::Image:
      image(rng, out, end);
      break;
    case Kind::Runs:
      runs(rng, out, end);
      break;
    case Kind::Random:
      noise(rng, out, end);
      break;
    case Kind::Mixed:
      mixed(rng, out, end);
      break;
  }
  out.resize(end);  // generators may overshoot by a line or a record
}

}  // namespace detail

// `size` bytes of the given kind.
inline Bytes make(Kind kind, std::size_t size, std::uint64_t seed = 1) {
  Rng rng(seed * 0x100000001B3ull + static_cast<std::uint64_t>(kind));
  Bytes out;
  out.reserve(size + 4096);
  detail::fill(kind, rng, out, size);
  return out;
}

// ---- Small generators for unit tests -----------------------------------------------------

Bytes to_bytes(std::string_view text);
Bytes random_bytes(std::size_t size, std::uint32_t seed);
// English-like words separated by spaces and line feeds.
Bytes text_bytes(std::size_t size, std::uint32_t seed);
// Structured binary: little-endian records with small counters, flags and some noise.
Bytes binary_bytes(std::size_t size, std::uint32_t seed);
// C++-like source lines.
Bytes source_bytes(std::size_t size, std::uint32_t seed);
// Random-looking bytes in which no 3-byte string occurs twice: no matches at all, and
// about 8 bits of entropy per byte.
Bytes unmatchable_bytes(std::size_t size, std::uint32_t seed);
// `unit` random bytes repeated to `size` bytes.
Bytes repeated_bytes(std::size_t size, std::size_t unit, std::uint32_t seed);
// Runs of 100 to 4099 bytes, each repeating its own random unit of 1 to 64 bytes, as in
// images with flat areas or padded files.
Bytes repetitive_bytes(std::size_t size, std::uint32_t seed);
// Words from a ten-word vocabulary with an occasional random byte: deflates well but not
// trivially.
Bytes sample_bytes(std::size_t size, std::uint32_t seed);

}  // namespace testsupport
