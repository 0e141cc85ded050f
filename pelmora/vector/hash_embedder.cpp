/*
 * Turns a text into a fixed-length float vector by feature hashing. The text is lower-cased and
 * cut into runs of alphanumeric code points, then each feature adds a signed weight to one bucket
 * of the output. Words, pairs, triples and character windows all add into the same buckets, and
 * the final scaling runs after the last of them.
 */
#include "pelmora/vector/hash_embedder.h"

#include <bit>
#include <cmath>
#include <string>

#include "platform/unicode.h"

namespace pelmora {

namespace {

constexpr uint32_t kUnigramSeed = 0x9747B28C;
constexpr uint32_t kBigramSeed = 0x5BD1E995;
constexpr uint32_t kTrigramSeed = 0x27D4EB2F;
constexpr uint32_t kTri3Seed = 0x12B9B0A1;
constexpr uint32_t kQuad4Seed = 0x3C6EF372;
constexpr size_t kCharGramTokens = 30;

// Order-sensitive hash over raw bytes. The seed is the starting state, so equal bytes used as
// different feature kinds hash apart.
uint32_t feature_hash(uint32_t seed, std::string_view bytes) {
    uint32_t h = seed;
    for (unsigned char c : bytes) {
        h = std::rotl(static_cast<uint32_t>(h * 31u + c), 13);
        h ^= h >> 15;
    }
    return h;
}

struct Accumulator {
    std::vector<float>& out;
    void add(uint32_t seed, std::string_view bytes, float weight) {
        const uint32_t h = feature_hash(seed, bytes);
        // One hash gives both bucket and sign: with 5 buckets, h = 7 subtracts the weight from
        // bucket 2. The constructor keeps the size at 1 or more, so the modulo is defined.
        out[h % out.size()] += (h & 1u) ? -weight : weight;
    }
};

}  // namespace

std::vector<float> HashEmbedder::embed(std::string_view text) const {
    std::vector<float> out(dims_, 0.0f);
    const std::string lower = platform::to_lower(text);

    // Tokens are slices of the lower-cased copy (valid UTF-8: to_lower mends bad bytes).
    std::vector<std::string_view> tokens;
    size_t pos = 0, start = std::string::npos;
    while (pos < lower.size()) {
        // Decoding advances pos, so the code point's own offset is saved first; a separator's
        // offset is where the token ends.
        const size_t at = pos;
        const char32_t cp = platform::decode_utf8(lower, pos);
        if (platform::is_alphanumeric(cp)) {
            if (start == std::string::npos) start = at;
        } else if (start != std::string::npos) {
            tokens.emplace_back(lower.data() + start, at - start);
            start = std::string::npos;
        }
    }
    // A word that runs to the end of the text has no separator to close it.
    if (start != std::string::npos) tokens.emplace_back(lower.data() + start, lower.size() - start);
    if (tokens.empty()) return out;

    Accumulator acc{out};
    for (size_t i = 0; i < tokens.size(); ++i) {
        // Earlier words weigh more: the first adds 1.5, the 21st (i = 20) only 0.75.
        const float decay = 1.0f / (static_cast<float>(i) * 0.05f + 1.0f);
        const uint32_t h = feature_hash(kUnigramSeed, tokens[i]);
        out[h % dims_] += decay * ((h & 1u) ? -1.5f : 1.5f);
    }
    std::string joined;
    for (size_t i = 0; i + 1 < tokens.size(); ++i) {
        joined.assign(tokens[i]).append("_").append(tokens[i + 1]);
        acc.add(kBigramSeed, joined, 2.0f);
    }
    for (size_t i = 0; i + 2 < tokens.size(); ++i) {
        joined.assign(tokens[i]).append("_").append(tokens[i + 1]).append("_").append(tokens[i + 2]);
        acc.add(kTrigramSeed, joined, 2.5f);
    }
    std::vector<size_t> starts;
    for (size_t t = 0; t < tokens.size() && t < kCharGramTokens; ++t) {
        const std::string_view tok = tokens[t];
        // Byte offsets of the token's code points, for the character windows.
        starts.clear();
        for (size_t p = 0; p < tok.size();) {
            starts.push_back(p);
            (void)platform::decode_utf8(tok, p);
        }
        const size_t n = starts.size();
        // The end offset lets a window reach the last code point. For "naïve" the offsets are 0,
        // 1, 2, 4, 5, 6, so window(2, 3) takes bytes 2 to 5.
        starts.push_back(tok.size());
        auto window = [&](size_t i, size_t w) { return tok.substr(starts[i], starts[i + w] - starts[i]); };
        if (n >= 3) {
            for (size_t i = 0; i + 3 <= n; ++i) acc.add(kTri3Seed, window(i, 3), 0.8f);
        }
        if (n >= 4) {
            for (size_t i = 0; i + 4 <= n; ++i) acc.add(kQuad4Seed, window(i, 4), 1.0f);
        }
    }

    float sum = 0.0f;
    for (float x : out) sum += x * x;
    const float norm = std::sqrt(sum);
    // Opposite signs can cancel in a bucket, so a near-zero vector is left unscaled to avoid
    // dividing by zero.
    if (norm > 1e-9f) {
        for (float& x : out) x /= norm;
    }
    return out;
}

}  // namespace pelmora
