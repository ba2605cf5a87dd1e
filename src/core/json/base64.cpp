#include "core/json/base64.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmor::json {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> kDecode = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}();

// The two symbols of every twelve-bit value.
constexpr std::array<std::array<char, 2>, 4096> kSymbolPairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (std::size_t v = 0; v < t.size(); ++v) t[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return t;
}();

// One table per place in a group of four, holding the symbol's six bits
// already moved to where they land in the group's three bytes (byte 0 lowest),
// so a whole group decodes with four loads and three ORs. A byte outside the
// alphabet sets bit 24 in every table.
constexpr std::uint32_t kBadGroup = 0x01000000;

constexpr std::array<std::array<std::uint32_t, 256>, 4> kPlaced = [] {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (int c = 0; c < 256; ++c) {
    const std::uint32_t v = kDecode[c];
    if (v == kInvalid) {
      for (auto& place : t) place[c] = kBadGroup;
      continue;
    }
    t[0][c] = v << 2;
    t[1][c] = (v >> 4) | ((v & 0xF) << 12);
    t[2][c] = ((v >> 2) << 8) | ((v & 0x3) << 22);
    t[3][c] = v << 16;
  }
  return t;
}();

#if defined(__x86_64__)
// Decodes sixteen symbols at a time while every one of them is in the
// alphabet; stops before the first block holding anything else, so the
// group-at-a-time loop after it reports faults in their usual order. Values
// are several KiB of base64 in bulk loads, where this is most of the decode.
// Returns how many symbols it consumed; it writes sixteen bytes for every
// twelve it produces, so it leaves the last 24 symbols to the caller.
__attribute__((target("ssse3"))) std::size_t decode_blocks_ssse3(const unsigned char* in, std::size_t body,
                                                                 std::uint8_t* out) {
  const auto in_range = [](__m128i v, char low, char high) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(low - 1))),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(high + 1))));
  };
  // Each 32-bit lane ends up holding s0<<18 | s1<<12 | s2<<6 | s3; its three
  // low bytes, highest first, are the group's bytes.
  const __m128i pack_pairs = _mm_set1_epi32(0x01400140);
  const __m128i pack_quads = _mm_set1_epi32(0x00011000);
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t i = 0;
  for (; i + 24 <= body; i += 16, out += 12) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    // Bytes from 0x80 up compare as negative and fall in no range.
    const __m128i upper = in_range(v, 'A', 'Z');
    const __m128i lower = in_range(v, 'a', 'z');
    const __m128i digit = in_range(v, '0', '9');
    const __m128i plus = _mm_cmpeq_epi8(v, _mm_set1_epi8('+'));
    const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('/'));
    const __m128i valid = _mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(_mm_or_si128(digit, plus), slash));
    if (_mm_movemask_epi8(valid) != 0xFFFF) break;
    __m128i shift = _mm_and_si128(upper, _mm_set1_epi8(-'A'));
    shift = _mm_or_si128(shift, _mm_and_si128(lower, _mm_set1_epi8(26 - 'a')));
    shift = _mm_or_si128(shift, _mm_and_si128(digit, _mm_set1_epi8(52 - '0')));
    shift = _mm_or_si128(shift, _mm_and_si128(plus, _mm_set1_epi8(62 - '+')));
    shift = _mm_or_si128(shift, _mm_and_si128(slash, _mm_set1_epi8(63 - '/')));
    const __m128i sextets = _mm_add_epi8(v, shift);
    const __m128i groups = _mm_madd_epi16(_mm_maddubs_epi16(sextets, pack_pairs), pack_quads);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(groups, order));
  }
  return i;
}

// Thirty-two symbols at a time, with the same contract as the sixteen-symbol
// form. Each symbol is classified by its two nibbles through two table
// lookups: a byte is in the alphabet exactly when the bit its low nibble
// selects and the bit its high nibble selects never meet. The high nibble
// (with `/` set apart) then picks the offset that turns the symbol into its
// six bits. Exactly 24 bytes are stored per step.
__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* in, std::size_t body,
                                                               std::uint8_t* out) {
  // Low nibble -> the classes of symbols with that low nibble that are NOT
  // in the alphabet, as bits the high-nibble table also uses: bit 0x10 stands
  // for high nibbles 0-1 and 8-15 (never valid), 0x01 for 2 (only `+` and `/`
  // valid), 0x02 for 3 (digits), 0x04 for 4 and 6 (letters from `A`/`a`),
  // 0x08 for 5 and 7 (letters up to `Z`/`z`).
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // High nibble (one less for `/`) -> what to add to the symbol.
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                            -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  // Bit 7 clear keeps the shuffles from zeroing; bit 5 is ignored by them.
  const __m256i nibble = _mm256_set1_epi8(0x2F);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                         10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t i = 0;
  for (; i + 32 <= body; i += 32, out += 24) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i low = _mm256_and_si256(v, nibble);
    const __m256i low_classes = _mm256_shuffle_epi8(lut_lo, low);
    const __m256i high_classes = _mm256_shuffle_epi8(lut_hi, high);
    if (!_mm256_testz_si256(low_classes, high_classes)) break;
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(v, slash), high));
    const __m256i sextets = _mm256_add_epi8(v, roll);
    const __m256i groups = _mm256_madd_epi16(_mm256_maddubs_epi16(sextets, pack_pairs), pack_quads);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, order), lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(packed, 1));
  }
  return i;
}

// Asked during static initialisation, possibly before the compiler's own
// start-up code has read the CPU model: read it first.
const bool kHasSsse3 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}();
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

char* base64_write(char* at, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* in = bytes.data();
  const std::size_t whole = bytes.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3) {
    // Two symbols per lookup: each twelve bits of the group name a pair.
    const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(at, kSymbolPairs[n >> 12].data(), 2);
    std::memcpy(at + 2, kSymbolPairs[n & 0xFFF].data(), 2);
    at += 4;
  }
  const std::size_t rest = bytes.size() - whole;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{in[whole]} << 16;
    at[0] = kAlphabet[(n >> 18) & 63];
    at[1] = kAlphabet[(n >> 12) & 63];
    at[2] = kPad;
    at[3] = kPad;
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{in[whole]} << 16) | (std::uint32_t{in[whole + 1]} << 8);
    at[0] = kAlphabet[(n >> 18) & 63];
    at[1] = kAlphabet[(n >> 12) & 63];
    at[2] = kAlphabet[(n >> 6) & 63];
    at[3] = kPad;
  }
  return rest == 0 ? at : at + 4;
}

void base64_append(std::string& out, std::span<const std::uint8_t> bytes) {
  // Sized once and filled through a pointer: a push_back per symbol costs
  // several times the encoding itself.
  const std::size_t start = out.size();
  out.resize(start + base64_length(bytes.size()));
  base64_write(out.data() + start, bytes);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

namespace {

// The bytes of a decode that fit here are decoded on the stack and copied
// into a vector of their exact size: a vector sized ahead would be zero-filled
// first, which for the short keys and values of most commands costs as much
// as their decode.
constexpr std::size_t kStackRoom = 512;

// Decodes `n` symbols at `in`, whose groups before `body` hold no padding,
// into `out`, which has room for body / 4 * 3 + 3 bytes. Returns how many
// bytes it wrote, or the reason for the first fault met.
std::expected<std::size_t, std::string> decode_into(const unsigned char* in, std::size_t n, std::size_t body,
                                                    std::uint8_t* const out) {
  std::uint8_t* at = out;
  std::size_t i = 0;
#if defined(__x86_64__)
  if (kHasAvx2 && body >= 32) {
    i = decode_blocks_avx2(in, body, at);
    at += i / 4 * 3;
  }
  // The narrower steps pick up after a wide block that held a bad symbol, so
  // the group-at-a-time loop starts right at the block that holds it.
  if (kHasSsse3 && body - i >= 24) {
    const std::size_t done = decode_blocks_ssse3(in + i, body - i, at);
    i += done;
    at += done / 4 * 3;
  }
#endif
  for (; i < body; i += 4) {
    const std::uint32_t group = kPlaced[0][in[i]] | kPlaced[1][in[i + 1]] | kPlaced[2][in[i + 2]] | kPlaced[3][in[i + 3]];
    if (group >= kBadGroup) {
      for (std::size_t j = 0; j < 4; ++j) {
        if (kDecode[in[i + j]] == kInvalid) return std::unexpected(invalid_symbol(i + j, in[i + j]));
      }
    }
    at[0] = static_cast<std::uint8_t>(group);
    at[1] = static_cast<std::uint8_t>(group >> 8);
    at[2] = static_cast<std::uint8_t>(group >> 16);
    at += 3;
  }

  // A last group of four whose symbols are in the alphabet, with no padding,
  // "=" last or "==" last, and no unused bit set, decodes through the same
  // tables; any other goes the long way below, which names its fault.
  if (n - body == 4) {
    const unsigned char* g = in + body;
    const std::uint32_t head = kPlaced[0][g[0]] | kPlaced[1][g[1]];
    if (g[3] != kPad) {
      const std::uint32_t group = head | kPlaced[2][g[2]] | kPlaced[3][g[3]];
      if (group < kBadGroup) {
        at[0] = static_cast<std::uint8_t>(group);
        at[1] = static_cast<std::uint8_t>(group >> 8);
        at[2] = static_cast<std::uint8_t>(group >> 16);
        return static_cast<std::size_t>(at + 3 - out);
      }
    } else if (g[2] != kPad) {
      // Two bytes: the third symbol's low two bits are unused.
      const std::uint32_t group = head | kPlaced[2][g[2]];
      if (group < kBadGroup && (kDecode[g[2]] & 0x3) == 0) {
        at[0] = static_cast<std::uint8_t>(group);
        at[1] = static_cast<std::uint8_t>(group >> 8);
        return static_cast<std::size_t>(at + 2 - out);
      }
    } else if (head < kBadGroup && (kDecode[g[1]] & 0xF) == 0) {
      // One byte: the second symbol's low four bits are unused.
      at[0] = static_cast<std::uint8_t>(head);
      return static_cast<std::size_t>(at + 1 - out);
    }
  }

  std::uint8_t morsels[4] = {0, 0, 0, 0};
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; body + k < n; ++k) {
    const unsigned char b = in[body + k];
    if (b == kPad) {
      // Padding may only stand in the last two places of the last group.
      if (k < 2) return std::unexpected(invalid_symbol(body + k, b));
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    if (padding > 0) return std::unexpected(invalid_symbol(body + first_padding, kPad));
    const std::uint8_t v = kDecode[b];
    if (v == kInvalid) return std::unexpected(invalid_symbol(body + k, b));
    last_symbol = b;
    morsels[symbols++] = v;
  }
  if (n > 0 && symbols < 2) return std::unexpected("Invalid input length: " + std::to_string(body + symbols));
  if ((padding + symbols) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  const std::size_t tail_bytes = symbols * 6 / 8;
  const std::uint32_t acc = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                            (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  const std::uint32_t unused = ~std::uint32_t{0} >> (tail_bytes * 8);
  if ((acc & unused) != 0) {
    return std::unexpected("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                           std::to_string(body + symbols - 1) + ".");
  }
  for (std::size_t k = 0; k < tail_bytes; ++k) *at++ = static_cast<std::uint8_t>(acc >> (24 - 8 * k));
  return static_cast<std::size_t>(at - out);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t rem = n % 4;

  if (rem == 1) {
    const unsigned char last = in[n - 1];
    if (last != kPad && kDecode[last] == kInvalid) return std::unexpected(invalid_symbol(n - 1, last));
  }

  // Every group but the last cannot hold padding; the last may be partial.
  std::size_t body = n - rem;
  if (rem == 0) body = body >= 4 ? body - 4 : 0;

  const std::size_t room = body / 4 * 3 + 3;
  if (room <= kStackRoom) {
    std::uint8_t buffer[kStackRoom];
    auto written = decode_into(in, n, body, buffer);
    if (!written) return std::unexpected(std::move(written.error()));
    return std::vector<std::uint8_t>(buffer, buffer + *written);
  }
  std::vector<std::uint8_t> out(room);
  auto written = decode_into(in, n, body, out.data());
  if (!written) return std::unexpected(std::move(written.error()));
  out.resize(*written);
  return out;
}

}  // namespace velmor::json
