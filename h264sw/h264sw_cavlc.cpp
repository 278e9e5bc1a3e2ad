#include "h264sw_cavlc.h"

#include <array>
#include <utility>

#include "h264sw_vlc.h"

namespace {

struct Code {
  uint8_t len;
  uint8_t bits;
};

// coeff_token by nC class, indexed [4 x TotalCoeff + TrailingOnes]; length 0 = not defined.
constexpr Code kCoeffToken[4][68] = {
    {{1, 1}, {0, 0}, {0, 0}, {0, 0},       {6, 5}, {2, 1}, {0, 0}, {0, 0},
     {8, 7}, {6, 4}, {3, 1}, {0, 0},       {9, 7}, {8, 6}, {7, 5}, {5, 3},
     {10, 7}, {9, 6}, {8, 5}, {6, 3},      {11, 7}, {10, 6}, {9, 5}, {7, 4},
     {13, 15}, {11, 6}, {10, 5}, {8, 4},   {13, 11}, {13, 14}, {11, 5}, {9, 4},
     {13, 8}, {13, 10}, {13, 13}, {10, 4}, {14, 15}, {14, 14}, {13, 9}, {11, 4},
     {14, 11}, {14, 10}, {14, 13}, {13, 12}, {15, 15}, {15, 14}, {14, 9}, {14, 12},
     {15, 11}, {15, 10}, {15, 13}, {14, 8}, {16, 15}, {15, 1}, {15, 9}, {15, 12},
     {16, 11}, {16, 14}, {16, 13}, {15, 8}, {16, 7}, {16, 10}, {16, 9}, {16, 12},
     {16, 4}, {16, 6}, {16, 5}, {16, 8}},
    {{2, 3}, {0, 0}, {0, 0}, {0, 0},       {6, 11}, {2, 2}, {0, 0}, {0, 0},
     {6, 7}, {5, 7}, {3, 3}, {0, 0},       {7, 7}, {6, 10}, {6, 9}, {4, 5},
     {8, 7}, {6, 6}, {6, 5}, {4, 4},       {8, 4}, {7, 6}, {7, 5}, {5, 6},
     {9, 7}, {8, 6}, {8, 5}, {6, 8},       {11, 15}, {9, 6}, {9, 5}, {6, 4},
     {11, 11}, {11, 14}, {11, 13}, {7, 4}, {12, 15}, {11, 10}, {11, 9}, {9, 4},
     {12, 11}, {12, 14}, {12, 13}, {11, 12}, {12, 8}, {12, 10}, {12, 9}, {11, 8},
     {13, 15}, {13, 14}, {13, 13}, {12, 12}, {13, 11}, {13, 10}, {13, 9}, {13, 12},
     {13, 7}, {14, 11}, {13, 6}, {13, 8}, {14, 9}, {14, 8}, {14, 10}, {13, 1},
     {14, 7}, {14, 6}, {14, 5}, {14, 4}},
    {{4, 15}, {0, 0}, {0, 0}, {0, 0},      {6, 15}, {4, 14}, {0, 0}, {0, 0},
     {6, 11}, {5, 15}, {4, 13}, {0, 0},    {6, 8}, {5, 12}, {5, 14}, {4, 12},
     {7, 15}, {5, 10}, {5, 11}, {4, 11},   {7, 11}, {5, 8}, {5, 9}, {4, 10},
     {7, 9}, {6, 14}, {6, 13}, {4, 9},     {7, 8}, {6, 10}, {6, 9}, {4, 8},
     {8, 15}, {7, 14}, {7, 13}, {5, 13},   {8, 11}, {8, 14}, {7, 10}, {6, 12},
     {9, 15}, {8, 10}, {8, 13}, {7, 12},   {9, 11}, {9, 14}, {8, 9}, {8, 12},
     {9, 8}, {9, 10}, {9, 13}, {8, 8},     {10, 13}, {9, 7}, {9, 9}, {9, 12},
     {10, 9}, {10, 12}, {10, 11}, {10, 10}, {10, 5}, {10, 8}, {10, 7}, {10, 6},
     {10, 1}, {10, 4}, {10, 3}, {10, 2}},
    {},  // 8 <= nC: a 6-bit fixed code
};

constexpr Code kChromaDcCoeffToken[20] = {
    {2, 1}, {0, 0}, {0, 0}, {0, 0}, {6, 7}, {1, 1}, {0, 0}, {0, 0}, {6, 4}, {6, 6},
    {3, 1}, {0, 0}, {6, 3}, {7, 3}, {7, 2}, {6, 5}, {6, 2}, {8, 3}, {8, 2}, {7, 0}};

// total_zeros of 4x4 blocks, [TotalCoeff - 1][total_zeros].
constexpr Code kTotalZeros[15][16] = {
    {{1, 1}, {3, 3}, {3, 2}, {4, 3}, {4, 2}, {5, 3}, {5, 2}, {6, 3}, {6, 2}, {7, 3}, {7, 2},
     {8, 3}, {8, 2}, {9, 3}, {9, 2}, {9, 1}},
    {{3, 7}, {3, 6}, {3, 5}, {3, 4}, {3, 3}, {4, 5}, {4, 4}, {4, 3}, {4, 2}, {5, 3}, {5, 2},
     {6, 3}, {6, 2}, {6, 1}, {6, 0}},
    {{4, 5}, {3, 7}, {3, 6}, {3, 5}, {4, 4}, {4, 3}, {3, 4}, {3, 3}, {4, 2}, {5, 3}, {5, 2},
     {6, 1}, {5, 1}, {6, 0}},
    {{5, 3}, {3, 7}, {4, 5}, {4, 4}, {3, 6}, {3, 5}, {3, 4}, {4, 3}, {3, 3}, {4, 2}, {5, 2},
     {5, 1}, {5, 0}},
    {{4, 5}, {4, 4}, {4, 3}, {3, 7}, {3, 6}, {3, 5}, {3, 4}, {3, 3}, {4, 2}, {5, 1}, {4, 1},
     {5, 0}},
    {{6, 1}, {5, 1}, {3, 7}, {3, 6}, {3, 5}, {3, 4}, {3, 3}, {3, 2}, {4, 1}, {3, 1}, {6, 0}},
    {{6, 1}, {5, 1}, {3, 5}, {3, 4}, {3, 3}, {2, 3}, {3, 2}, {4, 1}, {3, 1}, {6, 0}},
    {{6, 1}, {4, 1}, {5, 1}, {3, 3}, {2, 3}, {2, 2}, {3, 2}, {3, 1}, {6, 0}},
    {{6, 1}, {6, 0}, {4, 1}, {2, 3}, {2, 2}, {3, 1}, {2, 1}, {5, 1}},
    {{5, 1}, {5, 0}, {3, 1}, {2, 3}, {2, 2}, {2, 1}, {4, 1}},
    {{4, 0}, {4, 1}, {3, 1}, {3, 2}, {1, 1}, {3, 3}},
    {{4, 0}, {4, 1}, {2, 1}, {1, 1}, {3, 1}},
    {{3, 0}, {3, 1}, {1, 1}, {2, 1}},
    {{2, 0}, {2, 1}, {1, 1}},
    {{1, 0}, {1, 1}},
};

constexpr Code kChromaDcTotalZeros[3][4] = {
    {{1, 1}, {2, 1}, {3, 1}, {3, 0}}, {{1, 1}, {2, 1}, {2, 0}}, {{1, 1}, {1, 0}}};

// run_before, [zerosLeft - 1][run] for zerosLeft 1..6; above 6 the last row.
constexpr Code kRunBefore[7][15] = {
    {{1, 1}, {1, 0}},
    {{1, 1}, {2, 1}, {2, 0}},
    {{2, 3}, {2, 2}, {2, 1}, {2, 0}},
    {{2, 3}, {2, 2}, {2, 1}, {3, 1}, {3, 0}},
    {{2, 3}, {2, 2}, {3, 3}, {3, 2}, {3, 1}, {3, 0}},
    {{2, 3}, {3, 0}, {3, 1}, {3, 3}, {3, 2}, {3, 5}, {3, 4}},
    {{3, 7}, {3, 6}, {3, 5}, {3, 4}, {3, 3}, {3, 2}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1},
     {8, 1}, {9, 1}, {10, 1}, {11, 1}},
};

// Direct lookup of the coeff_token codes of up to 8 bits by the next 8 bits of the stream:
// entry = index in the table + 1 in the upper byte, code length in the lower one; 0 where the
// code is longer (those are searched in the table).
struct TokenLut {
  uint16_t entry[256];
};

constexpr TokenLut makeTokenLut(const Code (&table)[68]) {
  TokenLut t{};
  for (uint32_t i = 0; i < 68; ++i) {
    const Code& c = table[i];
    if (c.len == 0 || c.len > 8) continue;
    const uint32_t first = uint32_t{c.bits} << (8 - c.len);
    for (uint32_t k = 0; k < (1u << (8 - c.len)); ++k)
      t.entry[first + k] = static_cast<uint16_t>(((i + 1) << 8) | c.len);
  }
  return t;
}

constexpr TokenLut kTokenLut[3] = {makeTokenLut(kCoeffToken[0]), makeTokenLut(kCoeffToken[1]),
                                   makeTokenLut(kCoeffToken[2])};

// The longer coeff_token codes by their leading zeros and the four bits after the first one:
// entry [16 x zeros + bits] as in TokenLut, 0 where the code has more than four bits after it.
struct LongTokenLut {
  uint16_t entry[16 * 16];
};

constexpr LongTokenLut makeLongTokenLut(const Code (&table)[68]) {
  LongTokenLut t{};
  for (uint32_t i = 0; i < 68; ++i) {
    const Code& c = table[i];
    if (c.len <= 8 || c.bits == 0) continue;
    uint32_t width = 0;  // significant bits of the code
    while ((uint32_t{c.bits} >> width) != 0) ++width;
    const uint32_t zeros = c.len - width;
    const uint32_t after = width - 1;  // bits after the first one
    if (zeros >= 16 || after > 4) continue;
    const uint32_t suffix = uint32_t{c.bits} & ((1u << after) - 1);
    for (uint32_t k = 0; k < (1u << (4 - after)); ++k)
      t.entry[16 * zeros + (suffix << (4 - after)) + k] =
          static_cast<uint16_t>(((i + 1) << 8) | c.len);
  }
  return t;
}

constexpr LongTokenLut kLongTokenLut[3] = {makeLongTokenLut(kCoeffToken[0]),
                                           makeLongTokenLut(kCoeffToken[1]),
                                           makeLongTokenLut(kCoeffToken[2])};

// Index of the longer coeff_token code that prefixes `bits`, or 0 when the table must decide.
inline uint32_t longToken(uint32_t cls, uint32_t bits) {
  if (bits == 0) return 0;
  const uint32_t zeros = static_cast<uint32_t>(__builtin_clz(bits));
  if (zeros >= 16) return 0;
  const uint32_t after = (bits << zeros << 1) >> 28;
  return kLongTokenLut[cls].entry[16 * zeros + after];
}

// The same direct lookup for the total_zeros and run_before tables: entry = run or count + 1
// in the upper byte, code length in the lower one, 0 where the code is longer than 8 bits.
template <size_t N>
constexpr TokenLut makeShortLut(const Code (&table)[N]) {
  TokenLut t{};
  for (uint32_t i = 0; i < N; ++i) {
    const Code& c = table[i];
    if (c.len == 0 || c.len > 8) continue;
    const uint32_t first = uint32_t{c.bits} << (8 - c.len);
    for (uint32_t k = 0; k < (1u << (8 - c.len)); ++k)
      t.entry[first + k] = static_cast<uint16_t>(((i + 1) << 8) | c.len);
  }
  return t;
}

template <size_t... I>
constexpr auto makeTotalZerosLuts(std::index_sequence<I...>) {
  return std::array<TokenLut, sizeof...(I)>{makeShortLut(kTotalZeros[I])...};
}
template <size_t... I>
constexpr auto makeRunBeforeLuts(std::index_sequence<I...>) {
  return std::array<TokenLut, sizeof...(I)>{makeShortLut(kRunBefore[I])...};
}

constexpr std::array<TokenLut, 15> kTotalZerosLut =
    makeTotalZerosLuts(std::make_index_sequence<15>());
constexpr std::array<TokenLut, 7> kRunBeforeLut =
    makeRunBeforeLuts(std::make_index_sequence<7>());

// A 32-bit look-ahead over the reader: bits are taken from `word` and the reader is moved on
// only when the next element could need more than what is left of it.
struct Lookahead {
  h264swBitReader* r;
  uint32_t word;
  uint32_t used;
  bool overrun;

  void refill(uint32_t need) {
    if (used + need <= 32) return;
    if (h264swFlushBits(r, used) != H264SW_OK) overrun = true;
    used = 0;
    word = h264swShowBits32(r);
  }
  uint32_t show() const { return used == 0 ? word : word << used; }
  uint32_t get(uint32_t n) {  // n = 1..16
    refill(n);
    uint32_t v = show() >> (32 - n);
    used += n;
    return v;
  }
  void skip(uint32_t n) { used += n; }
  bool finish() {
    if (h264swFlushBits(r, used) != H264SW_OK) overrun = true;
    used = 0;
    return !overrun;
  }
};

// Index of the code in `table` that prefixes `bits` (left-aligned), or -1.
template <size_t N>
int match(const Code (&table)[N], uint32_t count, uint32_t bits) {
  for (uint32_t i = 0; i < count && i < N; ++i) {
    const Code& c = table[i];
    if (c.len != 0 && (bits >> (32 - c.len)) == c.bits) return static_cast<int>(i);
  }
  return -1;
}

uint32_t fail(Lookahead& la) {
  la.finish();
  return H264SW_CAVLC_FAIL;
}

}  // namespace

uint32_t h264swDecodeResidualBlockCavlc(h264swBitReader* r, int32_t* levels, int32_t nC,
                                        uint32_t maxNumCoeff) {
  const uint32_t start = maxNumCoeff == 15 ? 1 : 0;
  // Only the coded entries are written (the mask says which), and the entries that readers take
  // without the mask: entry 0 of a whole block, all four of a chroma DC block.
  if (maxNumCoeff == 4) {
    for (uint32_t i = 0; i < 4; ++i) levels[i] = 0;
  } else if (maxNumCoeff == 16) {
    levels[0] = 0;
  }

  Lookahead la{r, h264swShowBits32(r), 0, false};

  // coeff_token
  uint32_t totalCoeff;
  uint32_t trailingOnes;
  la.refill(16);
  uint32_t bits = la.show();
  if (nC == -1) {
    int idx = match(kChromaDcCoeffToken, 20, bits);
    if (idx < 0) return fail(la);
    la.skip(kChromaDcCoeffToken[idx].len);
    totalCoeff = static_cast<uint32_t>(idx) >> 2;
    trailingOnes = static_cast<uint32_t>(idx) & 3;
  } else if (nC >= 8) {
    uint32_t code = bits >> 26;
    la.skip(6);
    if (code == 3) {
      totalCoeff = 0;
      trailingOnes = 0;
    } else {
      totalCoeff = (code >> 2) + 1;
      trailingOnes = code & 3;
      if (trailingOnes > totalCoeff) return fail(la);
    }
  } else {
    const uint32_t cls = nC < 2 ? 0 : nC < 4 ? 1 : 2;
    const auto& table = kCoeffToken[cls];
    uint32_t e = kTokenLut[cls].entry[bits >> 24];
    if (e == 0) e = longToken(cls, bits);
    int idx = e ? static_cast<int>(e >> 8) - 1 : match(table, 68, bits);
    if (idx < 0) return fail(la);
    la.skip(table[idx].len);
    totalCoeff = static_cast<uint32_t>(idx) >> 2;
    trailingOnes = static_cast<uint32_t>(idx) & 3;
  }
  if (totalCoeff > maxNumCoeff) return fail(la);
  if (totalCoeff == 0) return la.finish() ? 0 : H264SW_CAVLC_FAIL;

  // Levels, highest frequency first.
  int32_t level[16];
  for (uint32_t i = 0; i < trailingOnes; ++i) level[i] = la.get(1) ? -1 : 1;
  uint32_t suffixLength = totalCoeff > 10 && trailingOnes < 3 ? 1 : 0;
  for (uint32_t i = trailingOnes; i < totalCoeff; ++i) {
    la.refill(16);
    uint32_t prefix = h264swCountLeadingZeros(la.show(), 32);
    if (prefix >= 16) return fail(la);
    la.skip(prefix + 1);
    uint32_t suffixSize = suffixLength;
    if (prefix == 14 && suffixLength == 0) suffixSize = 4;
    if (prefix == 15) suffixSize = 12;
    uint32_t levelCode = (prefix < 15 ? prefix : 15) << suffixLength;
    if (suffixSize > 0) levelCode += la.get(suffixSize);
    if (prefix == 15 && suffixLength == 0) levelCode += 15;
    if (i == trailingOnes && trailingOnes < 3) levelCode += 2;
    int32_t value = (levelCode & 1) ? -static_cast<int32_t>((levelCode + 1) >> 1)
                                    : static_cast<int32_t>((levelCode + 2) >> 1);
    level[i] = value;
    if (suffixLength == 0) suffixLength = 1;
    uint32_t magnitude = value < 0 ? static_cast<uint32_t>(-value) : static_cast<uint32_t>(value);
    if (magnitude > (3u << (suffixLength - 1)) && suffixLength < 6) ++suffixLength;
  }

  // total_zeros
  uint32_t zerosLeft = 0;
  if (totalCoeff < maxNumCoeff) {
    la.refill(9);
    bits = la.show();
    int idx;
    if (maxNumCoeff == 4) {
      idx = match(kChromaDcTotalZeros[totalCoeff - 1], 4 - totalCoeff + 1, bits);
      if (idx < 0) return fail(la);
      la.skip(kChromaDcTotalZeros[totalCoeff - 1][idx].len);
    } else {
      const uint32_t e = kTotalZerosLut[totalCoeff - 1].entry[bits >> 24];
      idx = e ? static_cast<int>(e >> 8) - 1
              : match(kTotalZeros[totalCoeff - 1], 16 - totalCoeff + 1, bits);
      if (idx < 0) return fail(la);
      la.skip(kTotalZeros[totalCoeff - 1][idx].len);
    }
    zerosLeft = static_cast<uint32_t>(idx);
    // An AC-only block can code more zeros than its 15 positions leave room for.
    if (totalCoeff + zerosLeft > maxNumCoeff) return fail(la);
  }

  // run_before, then placement from the lowest frequency up.
  uint32_t run[16];
  for (uint32_t i = 0; i + 1 < totalCoeff; ++i) {
    run[i] = 0;
    if (zerosLeft == 0) continue;
    la.refill(11);
    const uint32_t row = zerosLeft > 6 ? 6 : zerosLeft - 1;
    const uint32_t look = la.show();
    const uint32_t e = kRunBeforeLut[row].entry[look >> 24];
    int idx = e ? static_cast<int>(e >> 8) - 1
                : match(kRunBefore[row], row == 6 ? 15 : row + 2, look);
    if (idx < 0 || static_cast<uint32_t>(idx) > zerosLeft) return fail(la);
    la.skip(kRunBefore[row][idx].len);
    run[i] = static_cast<uint32_t>(idx);
    zerosLeft -= run[i];
  }
  run[totalCoeff - 1] = zerosLeft;
  if (!la.finish()) return H264SW_CAVLC_FAIL;

  uint32_t mask = 0;
  uint32_t pos = start;
  for (uint32_t k = totalCoeff; k-- > 0;) {
    pos += run[k];
    levels[pos] = level[k];
    mask |= 1u << pos;
    ++pos;
  }
  return (mask << 16) | (totalCoeff << 4);
}
