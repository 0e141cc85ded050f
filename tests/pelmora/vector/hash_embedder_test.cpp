/*
 * Checks that the hash embedder turns a text into the same vector, bit for bit, at several sizes.
 * Short vectors are compared component by component and longer ones through a hash of their bits.
 * Further checks compare pairs of texts to show what the tokeniser treats as equal, and confirm
 * that a text with words gives a vector of length 1.
 */
#include "pelmora/vector/hash_embedder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace pelmora {
namespace {

using V = std::vector<float>;

// Frozen vectors: they are stored data, so any change here breaks existing databases.
TEST(HashEmbedder, GoldenVectors) {
    // Text without a single word gives zeros: there is nothing to scale to length 1.
    const V zeros(16, 0.0f);
    struct Case {
        std::string text;
        V want;
    };
    // Nine significant digits are enough to name one float exactly, so these decimals can be
    // compared by their bits. Accents, ß, ½ and Japanese text pin the Unicode handling too.
    const Case cases[] = {
        {"", zeros},
        {"  ...!? -- ", zeros},
        {"ok", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1.0f, 0}},
        {"Hello, World!",
         {0.0f, 0.0f, 0.0f, 0.0f, 0.440317988f, 0.0f, 0.0f, -0.355641425f, 0.592735767f, 0.0f, 0.197578579f,
          -0.355641425f, 0.15806286f, -0.15806286f, 0.15806286f, -0.296367884f}},
        {"snake_case dash-joined words",
         {0.0f, -0.217331842f, 0.186284438f, -0.294950366f, 0.139713317f, -0.57659471f, 0.232855543f, -0.139713317f,
          0.256141096f, -0.20180814f, 0.385270089f, 0.0f, 0.0970231444f, -0.333759636f, 0.139713317f, -0.101241544f}},
        {"The quick brown fox jumps over the lazy dog 42 times",
         {0.186110184f, 0.0f, 0.438507885f, -0.126074627f, 0.271222115f, -0.0573066473f, 0.443362474f,
          -0.180706978f, 0.302761853f, -0.256818712f, 0.361413956f, -0.264756739f, 0.189111948f, -0.213126153f,
          0.0672398061f, -0.0840497538f}},
        {"ΟΔΟΣ Straße café ½ 東京タワー",
         {0.224216431f, -0.0923244134f, 0.276973248f, -0.138486624f, 0.0923244134f, -0.396995008f, 0.14771907f,
          -0.246320054f, 0.23081103f, -0.258508354f, 0.304670572f, -0.369297653f, 0.0738595352f, -0.429308474f, 0.0f,
          -0.240043461f}},
        {"Vector distances; HNSW index; 8-bit SQ8 quantisation (2026)",
         {0.275347233f, -0.214600533f, 0.0317926705f, -0.28468892f, 0.294082224f, -0.158963352f, 0.296663672f,
          -0.290108114f, 0.182807848f, -0.135118857f, 0.194730103f, -0.222548693f, 0.460993737f, -0.0794816762f,
          0.375723749f, -0.114112973f}},
    };
    const HashEmbedder e(16);
    for (const auto& c : cases) {
        const V got = e.embed(c.text);
        ASSERT_EQ(got.size(), 16u);
        for (size_t i = 0; i < 16; ++i) {
            // The bit comparison also fails on a -0.0 where +0.0 is stored.
            EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(c.want[i])) << c.text << " [" << i << "]";
        }
    }
    // The 256-dimension form the studio stores, and a 40-word text (character n-grams from
    // the first 30 words only), pinned by an FNV-1a hash of their bit patterns.
    auto fnv = [](const V& v) {
        // Each step mixes in a whole 32-bit pattern and not one byte, so a bytewise FNV-1a over
        // the same data would give other values. The order of the components counts.
        uint64_t h = 0xcbf29ce484222325ull;
        for (float x : v) h = (h ^ std::bit_cast<uint32_t>(x)) * 0x100000001b3ull;
        return h;
    };
    const V wide = HashEmbedder(256).embed("The quick brown fox jumps over the lazy dog 42 times");
    EXPECT_EQ(fnv(wide), 0x6f11892cf0e6907ull);
    // 46 of the 256 components are used. This count helps to tell a change in placement from a
    // change in the values alone.
    EXPECT_EQ(std::count_if(wide.begin(), wide.end(), [](float x) { return x != 0.0f; }), 46);
    std::string many;
    for (int i = 0; i < 40; ++i) many += "word" + std::to_string(i) + " ";
    EXPECT_EQ(fnv(HashEmbedder(64).embed(many)), 0x363833672f172faull);
}

TEST(HashEmbedder, TokenisationAndNormalisation) {
    const HashEmbedder e(128);
    EXPECT_EQ(e.embed("ΟΔΟΣ Straße CAFÉ"), e.embed("οδος straße café"));  // final sigma, full mapping
    // Underscore and hyphen part words here, whereas bm25_tokenize keeps them inside a token.
    EXPECT_EQ(e.embed("snake_case"), e.embed("snake case"));
    EXPECT_EQ(e.embed("dash-joined"), e.embed("dash joined"));
    // Word order leaves a trace, so the vector is more than a sum over single words.
    EXPECT_NE(e.embed("snake case"), e.embed("case snake"));
    for (const char* text : {"a", "hello world", "Das ist ein längerer Satz mit Wörtern, Zahlen 1 2 3 und mehr."}) {
        const V v = e.embed(text);
        float sum = 0;
        for (float x : v) sum += x * x;
        EXPECT_NEAR(std::sqrt(sum), 1.0f, 1e-5f) << text;
    }
    // A size of 0 is raised to 1, so a vector always has a component.
    EXPECT_EQ(HashEmbedder(0).dims(), 1u);
    // With one component, scaling to length 1 leaves just the sign open; for this text it is
    // positive.
    EXPECT_EQ(HashEmbedder(1).embed("anything at all"), V{1.0f});
}

}  // namespace
}  // namespace pelmora
