// The small generators of corpus.h. Each one's sequence is fixed: tests pin counts of
// blocks, matches and sizes made from these bytes.
#include "testsupport/corpus.h"

#include <random>

namespace testsupport {

Bytes to_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Each byte takes one whole draw and keeps its low 8 bits, so with the same seed a shorter result
// is a prefix of a longer one.
Bytes random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out)
    b = static_cast<std::uint8_t>(rng());
  return out;
}

Bytes text_bytes(std::size_t size, std::uint32_t seed) {
  static constexpr std::string_view kWords[] = {
      "the",    "of",    "and",   "archive", "bundle", "entry",    "window", "match",
      "a",      "to",    "in",    "is",      "that",   "for",      "with",   "compressed",
      "data",   "block", "tree",  "code",    "length", "distance", "stream", "input",
      "output", "bytes", "every", "writer",  "folder", "file",     "name",   "time"};
  std::mt19937 rng(seed);
  std::string text;
  // Whole words are added until the text is long enough, then resize() cuts the surplus, so the
  // last word may be broken off and the separator lost.
  while (text.size() < size) {
    text += kWords[rng() % std::size(kWords)];
    text += rng() % 12 == 0 ? ".\n" : " ";
  }
  text.resize(size);
  return to_bytes(text);
}

Bytes binary_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);  // 32-bit results
  Bytes out;
  // Records are 16 bytes, so the last one overshoots by at most 15 and the extra room avoids a
  // reallocation.
  out.reserve(size + 16);
  std::uint32_t counter = rng() % 1000;
  while (out.size() < size) {
    counter += 1 + rng() % 3;
    // A braced list is evaluated left to right, which fixes the order of these draws; as function
    // arguments their order would be open. The last field takes a second draw only when the first
    // is a multiple of 5.
    const std::uint32_t fields[4] = {counter, static_cast<std::uint32_t>(rng() % 16),
                                     static_cast<std::uint32_t>(0x00010000u | (rng() % 4)),
                                     rng() % 5 == 0 ? static_cast<std::uint32_t>(rng()) : 0u};
    for (std::uint32_t f : fields) {
      // Shifting gives the low byte first whatever the host's byte order: 0x00010002 becomes 02 00
      // 01 00.
      for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(f >> (8 * i)));
    }
  }
  out.resize(size);
  return out;
}

Bytes source_bytes(std::size_t size, std::uint32_t seed) {
  static constexpr std::string_view kLines[] = {"  for (std::uint32_t i = 0; i < count; ++i) {\n",
                                                "    const auto value = table[i & mask];\n",
                                                "  if (state.cursor >= limit) return;\n",
                                                "}\n",
                                                "  // Moves the window down by one half.\n",
                                                "  std::memcpy(dst, src, size);\n",
                                                "int main(int argc, char** argv) {\n",
                                                "    total += weights[n] * lengths[n];\n",
                                                "  return result;\n",
                                                "#include <cstdint>\n"};
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < size) {
    std::string line(kLines[rng() % std::size(kLines)]);
    // About one line in four gets a numbered trailing comment, inserted before the line feed so
    // that it stays on that line.
    if (rng() % 4 == 0) line.insert(line.size() - 1, " // " + std::to_string(rng() % 100000));
    text += line;
  }
  text.resize(size);
  return to_bytes(text);
}

Bytes unmatchable_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<bool> seen(1u << 24);  // one flag per 3-byte string
  Bytes out;
  out.reserve(size);
  // Every byte after the second uses up one of the 2^24 keys, so size must stay well below that
  // for the loop to finish.
  while (out.size() < size) {
    const auto b = static_cast<std::uint8_t>(rng());
    if (out.size() >= 2) {
      const std::uint32_t key =
          (std::uint32_t{out[out.size() - 2]} << 16) | (std::uint32_t{out.back()} << 8) | b;
      // The output is unchanged here, so the next draw is tried after the same two bytes.
      if (seen[key]) continue;
      seen[key] = true;
    }
    out.push_back(b);
  }
  return out;
}

// unit must be above 0 unless size is 0, because the index is taken modulo unit. With unit 3 and
// size 8 the pattern appears twice, then its first two bytes.
Bytes repeated_bytes(std::size_t size, std::size_t unit, std::uint32_t seed) {
  const Bytes pattern = random_bytes(unit, seed);
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = pattern[i % unit];
  return out;
}

Bytes repetitive_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    // The run is counted in bytes, not repeats: run 100 with unit 64 gives one full unit and 36
    // bytes of the next.
    const std::size_t run = 100 + rng() % 4000;
    const std::size_t unit = 1 + rng() % 64;
    Bytes pattern(unit);
    for (auto& b : pattern)
      b = static_cast<std::uint8_t>(rng());
    for (std::size_t i = 0; i < run; ++i)
      out.push_back(pattern[i % unit]);
  }
  out.resize(size);
  return out;
}

Bytes sample_bytes(std::size_t size, std::uint32_t seed) {
  static constexpr std::string_view kWords[] = {"alpha ", "bravo ",   "charlie ", "delta\n",
                                                "echo ",  "foxtrot ", "golf ",    "hotel\n",
                                                "india ", "juliet "};
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const std::string_view w = kWords[rng() % std::size(kWords)];
    // The size is checked before each byte, so nothing overshoots and no final resize is needed.
    for (std::size_t i = 0; i < w.size() && out.size() < size; ++i)
      out.push_back(static_cast<std::uint8_t>(w[i]));
    // The one-in-seven draw comes first and happens for every word; the noise byte takes a further
    // draw.
    if (rng() % 7 == 0 && out.size() < size) out.push_back(static_cast<std::uint8_t>(rng()));
  }
  return out;
}

}  // namespace testsupport
