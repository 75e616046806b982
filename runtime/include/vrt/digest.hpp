// Compile-time SHA-256, SHA-1 and MD5.
//
// Only used on short texts while the modules are compiled (the layout
// checksums of pickled types), so the code favours plainness over speed.
// Each function returns the digest bytes in the order the digest is written
// in hexadecimal; head28() reads its first seven hex digits as a number.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vrt::digest {

namespace detail {

// n must lie in 1 to 31: with 0 the other half would shift a 32-bit value by 32, which is
// undefined and is rejected in a constant expression. The amounts passed here run from 1 to 30.
constexpr uint32_t rotl(uint32_t x, int n) noexcept { return (x << n) | (x >> (32 - n)); }
constexpr uint32_t rotr(uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }

// The padded message of the three algorithms: the text, one 0x80 byte, zeros
// up to 8 bytes short of a 64-byte boundary, then the length in bits (big- or
// little-endian).  byte(i) gives byte i of that message without building it.
struct Padded {
    // Only a view, so the characters must outlive this object.
    std::string_view text;
    // True for MD5, which writes the length low byte first; false for the two SHA functions.
    bool little_endian_length;

    // Rounds the text plus nine bytes (the 0x80 and the length) up to whole blocks. A text of 55
    // bytes gives 63 / 64 = 0, so 64; one of 56 gives 64 / 64 = 1, so 128. An empty text still
    // takes one block.
    [[nodiscard]] constexpr size_t size() const noexcept { return (text.size() + 8) / 64 * 64 + 64; }

    // i must be below size(). The tests run in message order, so the zero fill and the length are
    // reached only past the 0x80 byte.
    [[nodiscard]] constexpr uint8_t byte(size_t i) const noexcept {
        if (i < text.size()) return static_cast<uint8_t>(text[i]);
        if (i == text.size()) return 0x80;
        // For "abc" the length is 24 bits and size() is 64. Big-endian, byte 63 has from_end 1 and
        // shift 0, so it holds 24; little-endian, byte 56 has from_end 8 and shift 0, so 24 lands
        // there instead.
        const size_t from_end = size() - i;  // 1..8 for the length field
        if (from_end > 8) return 0;
        const uint64_t bits = static_cast<uint64_t>(text.size()) * 8;
        const int shift = little_endian_length ? static_cast<int>(8 - from_end) * 8
                                               : static_cast<int>(from_end - 1) * 8;
        return static_cast<uint8_t>(bits >> shift);
    }

    // Each byte is widened to uint32_t before its shift, as a plain uint8_t would be promoted to
    // signed int. at + 3 must stay below size(), which holds for the word offsets the block loops
    // pass.
    [[nodiscard]] constexpr uint32_t word_be(size_t at) const noexcept {
        return uint32_t{byte(at)} << 24 | uint32_t{byte(at + 1)} << 16 | uint32_t{byte(at + 2)} << 8 |
               uint32_t{byte(at + 3)};
    }
    [[nodiscard]] constexpr uint32_t word_le(size_t at) const noexcept {
        return uint32_t{byte(at)} | uint32_t{byte(at + 1)} << 8 | uint32_t{byte(at + 2)} << 16 |
               uint32_t{byte(at + 3)} << 24;
    }
};

// High byte of each word first: 0xba7816bf becomes ba 78 16 bf.
template <size_t N>
constexpr std::array<uint8_t, N * 4> bytes_be(const std::array<uint32_t, N>& h) noexcept {
    std::array<uint8_t, N * 4> out{};
    for (size_t i = 0; i < N; ++i)
        for (size_t k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<uint8_t>(h[i] >> (24 - 8 * k));
    return out;
}

// Low byte of each word first, as MD5 needs: 0x98500190 becomes 90 01 50 98.
template <size_t N>
constexpr std::array<uint8_t, N * 4> bytes_le(const std::array<uint32_t, N>& h) noexcept {
    std::array<uint8_t, N * 4> out{};
    for (size_t i = 0; i < N; ++i)
        for (size_t k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<uint8_t>(h[i] >> (8 * k));
    return out;
}

// First 32 bits of the fractional parts of the cube roots of the first 64 primes.
inline constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// floor(|sin(i + 1)| * 2^32).
inline constexpr uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts by step: each row serves one round of 16 steps and repeats its four
// amounts.
inline constexpr int kMd5Shift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

}  // namespace detail

// Hashes block by block, with h carrying the state from one block to the next. All sums rely on
// uint32_t wrapping modulo 2^32.
constexpr std::array<uint8_t, 32> sha256(std::string_view text) noexcept {
    const detail::Padded msg{text, false};
    // First 32 bits of the fractional parts of the square roots of the first 8 primes.
    std::array<uint32_t, 8> h{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    for (size_t block = 0; block < msg.size(); block += 64) {
        uint32_t w[64] = {};
        for (size_t t = 0; t < 16; ++t) w[t] = msg.word_be(block + 4 * t);
        // Stretches the 16 message words to 64. Each new word reads only earlier ones, back to t -
        // 16, so the loop must run upwards.
        for (size_t t = 16; t < 64; ++t) {
            // The last term is a plain shift, not a rotation; its high bits are filled with zeros.
            const uint32_t s0 = detail::rotr(w[t - 15], 7) ^ detail::rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const uint32_t s1 = detail::rotr(w[t - 2], 17) ^ detail::rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        // k is the eighth working word, since h already names the state array.
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
        for (size_t t = 0; t < 64; ++t) {
            const uint32_t s1 = detail::rotr(e, 6) ^ detail::rotr(e, 11) ^ detail::rotr(e, 25);
            // Bitwise choice: where e has a 1 the bit comes from f, elsewhere from g.
            const uint32_t ch = (e & f) ^ (~e & g);
            const uint32_t t1 = k + s1 + ch + detail::kSha256K[t] + w[t];
            const uint32_t s0 = detail::rotr(a, 2) ^ detail::rotr(a, 13) ^ detail::rotr(a, 22);
            // Bitwise majority: a bit is set when at least two of a, b and c have it set.
            const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            const uint32_t t2 = s0 + maj;
            // The words move down one place, last one first, so that each is copied before it is
            // overwritten. e must take d + t1 before d receives c.
            k = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The block's result is added to the state it started from, not stored over it; the next
        // block starts from these sums.
        h[0] += a; h[1] += b; h[2] += c; h[3] += d;
        h[4] += e; h[5] += f; h[6] += g; h[7] += k;
    }
    return detail::bytes_be(h);
}

// Same padding and big-endian words as sha256, but with five state words and 80 steps.
constexpr std::array<uint8_t, 20> sha1(std::string_view text) noexcept {
    const detail::Padded msg{text, false};
    std::array<uint32_t, 5> h{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    for (size_t block = 0; block < msg.size(); block += 64) {
        uint32_t w[80] = {};
        for (size_t t = 0; t < 16; ++t) w[t] = msg.word_be(block + 4 * t);
        // The rotation by one is part of SHA-1; leaving it out gives a different digest.
        for (size_t t = 16; t < 80; ++t) w[t] = detail::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (size_t t = 0; t < 80; ++t) {
            uint32_t f = 0, k = 0;
            // The mixing function and constant change every 20 steps; steps 20 to 39 and 60 to 79
            // share the function but not the constant.
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5a827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8f1bbcdc;
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }
            // Computed before the moves below, which overwrite e and a.
            const uint32_t temp = detail::rotl(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            // Takes the old b, so it must come before b receives a.
            c = detail::rotl(b, 30);
            b = a;
            a = temp;
        }
        h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e;
    }
    return detail::bytes_be(h);
}

// Little-endian throughout: the message words, the length field and the output bytes.
constexpr std::array<uint8_t, 16> md5(std::string_view text) noexcept {
    const detail::Padded msg{text, true};
    std::array<uint32_t, 4> h{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    for (size_t block = 0; block < msg.size(); block += 64) {
        // There is no expanded schedule: each of the four rounds reads these 16 words again, in an
        // order set by g.
        uint32_t m[16] = {};
        for (size_t t = 0; t < 16; ++t) m[t] = msg.word_le(block + 4 * t);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        for (size_t i = 0; i < 64; ++i) {
            uint32_t f = 0;
            size_t g = 0;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                // Starts 1, 6, 11, 0. The factors 5, 3 and 7 are odd, so every round uses each of
                // the 16 words exactly once.
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            // Must read a before the next line replaces it.
            f = f + a + detail::kMd5K[i] + m[g];
            a = d;
            d = c;
            c = b;
            // b still holds its old value here, which c has just received; the rotated sum is
            // added to it.
            b = b + detail::rotl(f, detail::kMd5Shift[i]);
        }
        h[0] += a; h[1] += b; h[2] += c; h[3] += d;
    }
    return detail::bytes_le(h);
}

// The first seven hexadecimal digits of a digest, as a number.
template <size_t N>
constexpr uint32_t head28(const std::array<uint8_t, N>& d) noexcept {
    // The number is built from the first four bytes.
    static_assert(N >= 4);
    // Four bytes hold eight hex digits and the shift drops the last: 0xba7816bf becomes 0xba7816b.
    // The result is always below 2^28.
    return (uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | uint32_t{d[3]}) >> 4;
}

// Known answers (the empty text and "abc").
static_assert(head28(sha256("")) == 0xe3b0c44 && head28(sha1("")) == 0xda39a3e &&
              head28(md5("")) == 0xd41d8cd);
// head28 covers only the start of the digest, so the last byte is compared too, which depends on
// the final state word. A mismatch stops the build.
static_assert(sha256("abc")[31] == 0xad && head28(sha256("abc")) == 0xba7816b);
static_assert(sha1("abc")[19] == 0x9d && head28(sha1("abc")) == 0xa9993e3);
// Byte 15 is the high byte of h[3], so this also pins the little-endian output order.
static_assert(md5("abc")[15] == 0x72 && head28(md5("abc")) == 0x9001509);
// A text that needs a second block for its length.
static_assert(head28(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")) == 0x248d6a6);
// The text has 56 characters, so the 0x80 byte leaves 7 bytes in the first block, too few for the
// length. It goes into bytes 120 to 127, and the state must carry over between blocks correctly.
static_assert(head28(sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")) == 0x84983e4);

}  // namespace vrt::digest
