// CRC-32 by carry-less multiplication folding.
//
// The message is taken 16 bytes (one 128-bit lane) at a time. A lane's contribution to the
// final CRC only depends on its value modulo the CRC polynomial after multiplying by x to
// the power of the distance that follows it; so a lane can be "folded" forward over D bits
// by multiplying its two 64-bit halves with the precomputed remainders of x^(D+32) and
// x^(D-32) (in the bit-reflected order of this CRC) and adding the result into the lane D
// bits further on. Four lanes are folded in parallel across 64 bytes, then into one, and
// the last 16-byte lane is reduced with the table method starting from a zero register,
// which gives the same register as processing all the folded bytes.
//
// Compiled for every x86 target with per-function target attributes; the caller checks
// CrcFoldingAvailable() first, so no global instruction-set flag is needed.
#include "zipwriter/crc32_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <cstring>

namespace zipwriter {
namespace {

// Remainders of x^e modulo the polynomial, bit-reflected and shifted left by one, for
// the lower (e = D + 32) and the upper (e = D - 32) half of a lane folded over D bits.
constexpr std::uint64_t kFold512Low = 0x154442BD4;   // e = 544
constexpr std::uint64_t kFold512High = 0x1C6E41596;  // e = 480
constexpr std::uint64_t kFold128Low = 0x1751997D0;   // e = 160
constexpr std::uint64_t kFold128High = 0x0CCAA009E;  // e = 96

// The same for the 512-bit path: four 128-bit lanes per register, four registers.
constexpr std::uint64_t kFold2048Low = 0x11542778A;   // e = 2080
constexpr std::uint64_t kFold2048High = 0x1322D1430;  // e = 2016

constexpr std::size_t kLane = 16;
constexpr std::size_t kStride = 4 * kLane;

__attribute__((target("pclmul,sse2"))) inline __m128i FoldLane(__m128i lane, __m128i constants,
                                                               __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
  const __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

__attribute__((target("pclmul,sse2"))) inline __m128i Load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

constexpr std::size_t kWide = 64;
constexpr std::size_t kWideStride = 4 * kWide;

__attribute__((target("avx512f,vpclmulqdq"))) inline __m512i FoldWide(__m512i lanes,
                                                                      __m512i constants,
                                                                      __m512i next) {
  const __m512i low = _mm512_clmulepi64_epi128(lanes, constants, 0x00);
  const __m512i high = _mm512_clmulepi64_epi128(lanes, constants, 0x11);
  return _mm512_ternarylogic_epi64(low, high, next, 0x96);  // three-way exclusive or
}

__attribute__((target("avx512f"))) inline __m512i LoadWide(const std::uint8_t* p) {
  return _mm512_loadu_si512(p);
}

__attribute__((target("avx512f"))) inline __m512i Broadcast(std::uint64_t low, std::uint64_t high) {
  return _mm512_set_epi64(static_cast<long long>(high), static_cast<long long>(low),
                          static_cast<long long>(high), static_cast<long long>(low),
                          static_cast<long long>(high), static_cast<long long>(low),
                          static_cast<long long>(high), static_cast<long long>(low));
}

bool WideFoldingAvailable() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("vpclmulqdq") != 0;
  }();
  return available;
}

// Folds 256 bytes per pass in four 512-bit registers, then down to one 128-bit lane.
// Leaves `bytes` and `count` at what remains; needs count >= kWideStride.
__attribute__((target("avx512f,vpclmulqdq,pclmul"))) __m128i FoldWideRuns(
    std::uint32_t reg, const std::uint8_t*& bytes, std::size_t& count) {
  // The register enters as if XORed into the first four message bytes.
  __m512i z0 = _mm512_xor_si512(LoadWide(bytes),
                                _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(reg))));
  __m512i z1 = LoadWide(bytes + kWide);
  __m512i z2 = LoadWide(bytes + 2 * kWide);
  __m512i z3 = LoadWide(bytes + 3 * kWide);
  bytes += kWideStride;
  count -= kWideStride;

  const __m512i k2048 = Broadcast(kFold2048Low, kFold2048High);
  while (count >= kWideStride) {
    z0 = FoldWide(z0, k2048, LoadWide(bytes));
    z1 = FoldWide(z1, k2048, LoadWide(bytes + kWide));
    z2 = FoldWide(z2, k2048, LoadWide(bytes + 2 * kWide));
    z3 = FoldWide(z3, k2048, LoadWide(bytes + 3 * kWide));
    bytes += kWideStride;
    count -= kWideStride;
  }
  const __m512i k512 = Broadcast(kFold512Low, kFold512High);
  __m512i z = FoldWide(z0, k512, z1);
  z = FoldWide(z, k512, z2);
  z = FoldWide(z, k512, z3);
  while (count >= kWide) {
    z = FoldWide(z, k512, LoadWide(bytes));
    bytes += kWide;
    count -= kWide;
  }

  const __m128i k128 =
      _mm_set_epi64x(static_cast<long long>(kFold128High), static_cast<long long>(kFold128Low));
  // The four lanes of the last register, earliest first, folded into one.
  alignas(64) std::uint8_t lanes[kWide];
  _mm512_store_si512(lanes, z);
  __m128i x = FoldLane(Load(lanes), k128, Load(lanes + kLane));
  x = FoldLane(x, k128, Load(lanes + 2 * kLane));
  return FoldLane(x, k128, Load(lanes + 3 * kLane));
}

// Folds 64 bytes per pass in four 128-bit lanes, then down to one lane. Leaves `bytes`
// and `count` at what remains; needs count >= kStride.
__attribute__((target("pclmul,sse2"))) __m128i FoldRuns(std::uint32_t reg,
                                                        const std::uint8_t*& bytes,
                                                        std::size_t& count) {
  // The register enters as if XORed into the first four message bytes.
  __m128i x0 = _mm_xor_si128(Load(bytes), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x1 = Load(bytes + kLane);
  __m128i x2 = Load(bytes + 2 * kLane);
  __m128i x3 = Load(bytes + 3 * kLane);
  bytes += kStride;
  count -= kStride;

  const __m128i k512 =
      _mm_set_epi64x(static_cast<long long>(kFold512High), static_cast<long long>(kFold512Low));
  while (count >= kStride) {
    x0 = FoldLane(x0, k512, Load(bytes));
    x1 = FoldLane(x1, k512, Load(bytes + kLane));
    x2 = FoldLane(x2, k512, Load(bytes + 2 * kLane));
    x3 = FoldLane(x3, k512, Load(bytes + 3 * kLane));
    bytes += kStride;
    count -= kStride;
  }

  const __m128i k128 =
      _mm_set_epi64x(static_cast<long long>(kFold128High), static_cast<long long>(kFold128Low));
  __m128i x = FoldLane(x0, k128, x1);
  x = FoldLane(x, k128, x2);
  return FoldLane(x, k128, x3);
}

}  // namespace

bool CrcFoldingAvailable() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") != 0 && __builtin_cpu_supports("sse2") != 0;
  }();
  return available;
}

__attribute__((target("pclmul,sse2"))) std::uint32_t CrcRegisterByFolding(std::uint32_t reg,
                                                                          const std::uint8_t* bytes,
                                                                          std::size_t count) {
  if (count < kStride) return CrcRegisterByTable(reg, bytes, count);
  __m128i x = count >= kWideStride && WideFoldingAvailable() ? FoldWideRuns(reg, bytes, count)
                                                             : FoldRuns(reg, bytes, count);
  const __m128i k128 =
      _mm_set_epi64x(static_cast<long long>(kFold128High), static_cast<long long>(kFold128Low));
  while (count >= kLane) {
    x = FoldLane(x, k128, Load(bytes));
    bytes += kLane;
    count -= kLane;
  }
  // The last lane's CRC from a zero register equals the register after all folded bytes.
  alignas(16) std::uint8_t last[kLane];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), x);
  return CrcRegisterByTable(CrcRegisterByTable(0, last, kLane), bytes, count);
}

}  // namespace zipwriter

#else

namespace zipwriter {

bool CrcFoldingAvailable() {
  return false;
}

std::uint32_t CrcRegisterByFolding(std::uint32_t reg, const std::uint8_t* bytes,
                                   std::size_t count) {
  return CrcRegisterByTable(reg, bytes, count);
}

}  // namespace zipwriter

#endif
