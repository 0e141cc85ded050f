// Encodings of real vocabularies checked against the encoders of the npm tokenizer
// packages that ship them. The fixtures in data/ come from tests/tools/
// extract_tokenizer_fixtures.mjs: the part of each vocabulary the corpus reaches, and the
// package's own ids for every corpus text.
#include "engine/runtime/tokenizer/tokenizer.h"

#include "engine/core/gguf_model.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace halvoren {
namespace {

std::string unhex(const std::string& h) {
    if (h == "-") return {};
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

struct OracleCase {
    std::string text;
    std::vector<uint32_t> ids;  // the package's ids
};

// One vocabulary with its expected results. original_id and the tokens, token_types and scores in
// `source` run in parallel: the same index in each describes one token, and that index is the
// compact id the tokenizer works with.
struct Fixture {
    std::string name;
    TokenizerSource source;
    std::vector<uint32_t> original_id;  // our compact id -> the package's id
    std::vector<OracleCase> cases;
    std::vector<OracleCase> pieces;  // the package's own pre-tokenizer pieces
    std::vector<OracleCase> split_texts;  // longer texts, byte-level fixtures only
};

// Reads one record per line, with the first word deciding how the rest is read; a line with
// another first word is ignored. A file that cannot be opened is reported here but still yields an
// empty fixture, so callers check that they received cases before relying on them.
Fixture load_fixture(const std::string& name) {
    Fixture f;
    f.name = name;
    std::ifstream in(std::string(HALVOREN_SOURCE_DIR) + "/tests/engine/runtime/session/data/tokenizer_" + name + ".txt");
    EXPECT_TRUE(in.good()) << name;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string tag;
        ls >> tag;
        if (tag == "model") {
            std::string model_name, kind;
            int prefix = 0;
            ls >> model_name >> kind >> prefix;
            // Only the exact word "byte_level" selects that kind; any other word means a
            // score-based vocabulary.
            f.source.byte_level = kind == "byte_level";
            f.source.add_space_prefix = prefix != 0;
        } else if (tag == "token") {
            uint32_t id = 0, type = 0;
            float score = 0;
            std::string text;
            ls >> id >> type >> score >> text;
            // The compact id is the order of the token lines, not the number on the line: if the
            // third token line carries id 900, the token is 2 here and original_id[2] is 900. The
            // four push_backs belong together, since skipping one would shift the later entries of
            // that array.
            f.original_id.push_back(id);
            f.source.tokens.push_back(unhex(text));
            f.source.token_types.push_back(type);
            f.source.scores.push_back(score);
            // The token has just been appended, so size() - 1 is its compact id. The package's id
            // would be wrong here, because the tokenizer looks it up in the reduced vocabulary.
            if (type == kTokenUnknown) f.source.unknown_id = static_cast<uint32_t>(f.source.tokens.size() - 1);
        } else if (tag == "merge") {
            std::string rule;
            ls >> rule;
            f.source.merges.push_back(unhex(rule));
        } else if (tag == "case" || tag == "piece" || tag == "text") {
            OracleCase c;
            std::string text;
            ls >> text;
            c.text = unhex(text);
            // Reads ids until the line runs out, so a text without ids gets an empty list.
            for (uint32_t id; ls >> id;) c.ids.push_back(id);
            (tag == "case" ? f.cases : tag == "piece" ? f.pieces : f.split_texts).push_back(std::move(c));
        }
    }
    return f;
}

// Inputs whose ids differ from the package's by design, with the reason. Our byte-level
// pieces follow simpler fixed rules than the packages' pre-tokenizer expressions, and the
// score-based encoder merges by score where the packages merge by rule.
struct ByDesign {
    std::string model;
    // Matched with starts_with, so it has to be long enough to fit just one corpus text of that
    // model. A start that also fits a second text would hold that one to the wrong ids.
    std::string text_start;
    // Used only in failure messages; no check depends on its wording.
    std::string reason;
    std::vector<uint32_t> ours;  // what our fixed piece rules give, in the package's ids
};
// Strings at namespace scope are initialized in the order of their definitions, so these three
// must stay above kByDesign, which copies them. As an example of this one, "It's" in llama3 gives
// the three ids 2181, 6 and 82, for "It", the apostrophe and "s".
const std::string kContractions = "the package keeps contractions ('s 't 'll 've) whole; our pieces cut at the apostrophe";
// In "def add(a, b)" the bracket and the letter after it stay apart under our rules, which gives
// the ids 7 and 64 in llama3.
const std::string kPunctuation =
    "the package joins one symbol to the letters after it and runs of symbols together; ours keeps each symbol alone";
// In "a\n \n" the letter, the first line break, the lone space and the second line break each
// become a piece, giving 64, 198, 220 and 198.
const std::string kSpaces =
    "the package leaves the last space of a run to the next word and splits spaces from line breaks; "
    "ours takes the whole run of spaces, and a line break run without the spaces around it";
// An entry is not a free pass: the test requires that the ids differ from the package's and that
// they equal the ones listed. If the encoder comes to agree with the package on a text, its entry
// has to be removed. gemma3 has no entry, so its whole corpus must agree.
const std::vector<ByDesign> kByDesign = {
    {"llama3", "It's a beautiful day",
     kContractions,
     {2181, 6, 82, 264, 6366, 1938, 11, 4536, 6, 83, 433, 30, 1226, 6, 657, 1518, 1148, 814, 6, 588, 2884, 13}},
    {"llama3", "Bagaimana saya",
     kPunctuation + " (-banyak)",
     {13229, 2706, 3444, 55037, 712, 74890, 39334, 92406, 45101, 70796, 17225, 30, 10335, 7675, 48756, 7141, 62992, 12, 65, 51403, 13}},
    {"llama3", "def add(a, b)",
     kPunctuation + "; " + kSpaces,
     {755, 923, 7, 64, 11, 293, 8, 25, 198, 257, 693, 264, 489, 293, 271, 1374, 7, 723, 7, 17, 11, 220, 18, 8, 8}},
    {"llama3", "for (int i",
     kPunctuation + "; " + kSpaces,
     {2000, 320, 396, 602, 284, 220, 15, 26, 602, 366, 308, 26, 489, 10, 72, 8, 314, 198, 197, 1264, 489, 28, 348, 58, 72, 60, 26, 198, 92}},
    {"llama3", "const x = {",
     kPunctuation,
     {1040, 865, 284, 314, 330, 798, 1, 25, 510, 16, 11, 220, 17, 11, 220, 18, 60, 11, 364, 1605, 6, 25, 854, 335, 26}},
    {"llama3", "\xE4\xBB\x8A\xE5\xA4\xA9",
     kPunctuation + " (a full-width comma before CJK letters)",
     {110916, 36827, 102146, 101600, 53901, 3922, 98739, 86436, 35417, 106143, 107471, 65782, 102445, 1811}},
    {"llama3", "  leading spaces",
     kSpaces,
     {256, 21307, 12908, 1432, 197, 32093, 197, 197, 438, 262, 36773, 257, 45385, 262, 881, 408, 256}},
    {"llama3", "a\n \n",
     kSpaces,
     {64, 198, 220, 198, 256, 198, 262, 65}},
    {"qwen3", "It's a beautiful day",
     kContractions,
     {2132, 6, 82, 264, 6233, 1899, 11, 4436, 6, 83, 432, 30, 1205, 6, 654, 1490, 1128, 807, 6, 586, 2814, 13}},
    {"qwen3", "Bagaimana saya",
     kPunctuation + " (-banyak)",
     {12933, 2640, 3362, 53937, 708, 73790, 38234, 91306, 44001, 69696, 16806, 30, 10127, 7523, 47656, 6996, 61892, 12, 65, 50303, 13}},
    {"qwen3", "def add(a, b)",
     kPunctuation + "; " + kSpaces,
     {750, 912, 7, 64, 11, 293, 8, 25, 198, 257, 689, 264, 488, 293, 271, 1350, 7, 718, 7, 17, 11, 220, 18, 8, 8}},
    {"qwen3", "for (int i",
     kPunctuation + "; " + kSpaces,
     {1958, 320, 396, 600, 284, 220, 15, 26, 600, 366, 308, 26, 488, 10, 72, 8, 314, 198, 197, 1242, 488, 28, 348, 58, 72, 60, 26, 198, 92}},
    {"qwen3", "const x = {",
     kPunctuation,
     {1024, 856, 284, 314, 330, 792, 1, 25, 508, 16, 11, 220, 17, 11, 220, 18, 60, 11, 364, 1575, 6, 25, 845, 335, 26}},
    {"qwen3", "  leading spaces",
     kSpaces,
     {256, 20654, 12621, 1406, 197, 30993, 197, 197, 437, 262, 35673, 257, 44285, 262, 871, 408, 256}},
    {"qwen3", "a\n \n",
     kSpaces,
     {64, 198, 220, 198, 256, 198, 262, 65}},
    {"llama2", "<s>Hi</s> there",
     "the package puts a word mark before every text between special tokens; only the first text segment gets it",
     {1, 15359, 2, 736}},
};

// Returns the first matching entry, or null when the text has to agree with the package. The
// pointer refers to the constant table, so it stays valid for the whole test.
const ByDesign* differs_by_design(const std::string& model, const std::string& text) {
    for (const ByDesign& d : kByDesign) {
        if (d.model == model && text.starts_with(d.text_start)) return &d;
    }
    return nullptr;
}

// The fixture's vocabulary as a model file, with "tokenizer.ggml.pre" when `pre` is given.
std::string write_fixture_gguf(const Fixture& f, const testing::TempDir& dir, const std::optional<std::string>& pre) {
    testing::GgufWriter w;
    // The fixture holds types as unsigned numbers while they are written as an i32 array, hence
    // the converted copy.
    std::vector<int32_t> types(f.source.token_types.begin(), f.source.token_types.end());
    w.kv_string("tokenizer.ggml.model", f.source.byte_level ? "gpt2" : "llama")
        .kv_string_array("tokenizer.ggml.tokens", f.source.tokens)
        .kv_f32_array("tokenizer.ggml.scores", f.source.scores)
        .kv_i32_array("tokenizer.ggml.token_type", types)
        .kv_bool("tokenizer.ggml.add_space_prefix", f.source.add_space_prefix);
    // A file with merges loads as byte-level even under the model name "llama", so the key is left
    // out when a fixture has none.
    if (!f.source.merges.empty()) w.kv_string_array("tokenizer.ggml.merges", f.source.merges);
    if (f.source.unknown_id) w.kv_u32("tokenizer.ggml.unknown_token_id", *f.source.unknown_id);
    // Leaving the key out and writing a name the tokenizer does not know are separate cases, and
    // the tests compare the two.
    if (pre) w.kv_string("tokenizer.ggml.pre", *pre);
    return w.write(dir.file(f.name + ".gguf"));
}

// Failures are recorded with EXPECT and returned as nullopt, because ASSERT does not fit a
// function with a return value; callers must test the result before using it. The model file is
// needed only while this runs, since its directory object ends here.
std::optional<Tokenizer> load_fixture_tokenizer(const Fixture& f, const std::optional<std::string>& pre) {
    testing::TempDir dir;
    const std::string path = write_fixture_gguf(f, dir, pre);
    auto model = GgufModel::open(path);
    EXPECT_TRUE(model.has_value());
    if (!model) return std::nullopt;
    auto built = Tokenizer::from_gguf(path, *model);
    EXPECT_TRUE(built.has_value()) << built.error().message();
    if (!built) return std::nullopt;
    return std::move(*built);
}

// Translates compact ids so they can be compared with a fixture's: with original_id {5, 9, 12},
// the ids {2, 0} become {12, 5}. at() throws if the tokenizer returns an id outside the
// vocabulary.
std::vector<uint32_t> package_ids(const Fixture& f, const std::vector<uint32_t>& ours) {
    std::vector<uint32_t> mapped;
    for (uint32_t id : ours) mapped.push_back(f.original_id.at(id));
    return mapped;
}

// With `false`, special tokens are written out as their text, so the result can be compared with
// an input that contains them.
std::string decode_ids(const Tokenizer& t, const std::vector<uint32_t>& ids) {
    std::string out;
    for (uint32_t id : ids) out += t.decode_token(id, false);
    return out;
}

// The parameter is the fixture's name. It selects the data file and is also what kByDesign entries
// are matched against, so the two spellings must be the same.
class TokenizerOracleTest : public ::testing::TestWithParam<std::string> {};

TEST_P(TokenizerOracleTest, IdsAgreeWithThePackageAndTextRoundTrips) {
    Fixture f = load_fixture(GetParam());
    ASSERT_FALSE(f.cases.empty());
    // The vocabulary goes through a model file, as a real model's does.
    testing::GgufWriter w;
    std::vector<int32_t> types(f.source.token_types.begin(), f.source.token_types.end());
    // No tokenizer.ggml.pre key is written, so byte-level fixtures run on the fixed piece rules.
    // The ids in kByDesign hold only for those rules.
    w.kv_string("tokenizer.ggml.model", f.source.byte_level ? "gpt2" : "llama")
        .kv_string_array("tokenizer.ggml.tokens", f.source.tokens)
        .kv_f32_array("tokenizer.ggml.scores", f.source.scores)
        .kv_i32_array("tokenizer.ggml.token_type", types)
        .kv_bool("tokenizer.ggml.add_space_prefix", f.source.add_space_prefix);
    if (!f.source.merges.empty()) w.kv_string_array("tokenizer.ggml.merges", f.source.merges);
    if (f.source.unknown_id) w.kv_u32("tokenizer.ggml.unknown_token_id", *f.source.unknown_id);
    testing::TempDir dir;
    const std::string path = w.write(dir.file(f.name + ".gguf"));
    auto model = GgufModel::open(path);
    ASSERT_TRUE(model.has_value());
    auto built = Tokenizer::from_gguf(path, *model);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    ASSERT_EQ(built->byte_level(), f.source.byte_level);
    const Tokenizer& t = *built;

    for (const auto& c : f.cases) {
        // kBosNone keeps a start token out unless the text spells one itself, as "<s>Hi</s> there"
        // does.
        const std::vector<uint32_t> ours = t.encode(c.text, kBosNone);
        std::vector<uint32_t> mapped;
        for (uint32_t id : ours) mapped.push_back(f.original_id.at(id));
        if (const ByDesign* d = differs_by_design(f.name, c.text)) {
            EXPECT_NE(mapped, c.ids) << f.name << ": listed as different but agrees: " << c.text;
            EXPECT_EQ(mapped, d->ours) << f.name << ": " << d->reason << ": " << c.text;
        } else {
            EXPECT_EQ(mapped, c.ids) << f.name << ": " << c.text;
        }

        std::string back;
        size_t lead = 0;
        bool leading_specials = true;
        for (uint32_t id : ours) {
            const auto piece = t.decode_token(id, false);
            const uint32_t type = t.token_types()[id];
            // Measures the special tokens that open the text, because the word mark goes after
            // them. For "<s>Hi</s> there" the lead grows to 3 with "<s>", then "Hi" clears the
            // flag, so "</s>" no longer counts. The space is inserted at 3 and the expected text
            // is "<s> Hi</s> there".
            if (leading_specials && (type == kTokenControl || type == kTokenUserDefined)) {
                lead += piece.size();
            } else {
                leading_specials = false;
            }
            back += piece;
        }
        std::string expected = c.text;
        if (t.add_space_prefix()) expected.insert(lead, " ");  // the word mark put before the first text
        EXPECT_EQ(back, expected) << f.name;
    }

    // Piece by piece: wherever our piece rules leave the package's piece whole, the merge
    // loop must give the package's ids.
    size_t compared = 0;
    for (const auto& p : f.pieces) {
        const auto ours = split_byte_level_pieces(p.text);
        // A piece that our rules cut further would differ because of the cut, not the merges, so
        // it says nothing about the merge loop and is left out.
        if (ours.size() != 1) continue;
        std::vector<uint32_t> mapped;
        for (uint32_t id : t.encode(p.text, kBosNone)) mapped.push_back(f.original_id.at(id));
        EXPECT_EQ(mapped, p.ids) << f.name << " piece [" << p.text << "]";
        ++compared;
    }
    // Pieces can be skipped above, so without a minimum the loop could pass having compared
    // nothing. Score-based vocabularies do not use these pieces and are exempt.
    if (t.byte_level()) {
        EXPECT_GE(compared, 100u) << f.name;
    }
}

INSTANTIATE_TEST_SUITE_P(RealVocabularies, TokenizerOracleTest, ::testing::Values("llama3", "qwen3", "llama2", "gemma3"),
                         [](const auto& info) { return info.param; });

// With the file naming its pre-tokenizer, every text agrees with the package: the short
// corpus (the "different by design" ones included) and the longer texts.
struct NamedSplit {
    // `fixture` selects the data file and `pre` is the value written under tokenizer.ggml.pre.
    // They are separate because several names can select the same splitting rules, as the three
    // llama3 entries below check.
    std::string fixture;
    std::string pre;
};
// GoogleTest finds this by argument lookup, so it must stay in the namespace of NamedSplit.
// Without it a failure report would show the parameter as raw bytes.
void PrintTo(const NamedSplit& s, std::ostream* os) { *os << s.fixture << " with " << s.pre; }

class TokenizerOwnSplitTest : public ::testing::TestWithParam<NamedSplit> {};

TEST_P(TokenizerOwnSplitTest, EveryTextAgreesWithThePackage) {
    const Fixture f = load_fixture(GetParam().fixture);
    // Guards against a fixture that lost its longer texts, which would leave this test passing on
    // the short corpus alone.
    ASSERT_GE(f.split_texts.size(), 8u);
    auto t = load_fixture_tokenizer(f, GetParam().pre);
    ASSERT_TRUE(t);
    // An unrecognized name falls back to the fixed table, so this stops the test with the real
    // cause before the texts start to mismatch one by one.
    ASSERT_NE(t->pre_tokenizer(), PreTokenizer::fixed_table);
    std::vector<OracleCase> all = f.cases;
    all.insert(all.end(), f.split_texts.begin(), f.split_texts.end());
    for (const auto& c : all) {
        const std::vector<uint32_t> ours = t->encode(c.text, kBosNone);
        EXPECT_EQ(package_ids(f, ours), c.ids) << f.name << " with " << GetParam().pre << ": " << c.text;
        // The decoded text is compared without an added space, so this also requires that no space
        // prefix was put in front.
        EXPECT_EQ(decode_ids(*t, ours), c.text) << f.name;
    }
}

INSTANTIATE_TEST_SUITE_P(RealVocabularies, TokenizerOwnSplitTest,
                         ::testing::Values(NamedSplit{"llama3", "llama-bpe"}, NamedSplit{"llama3", "llama3"},
                                           NamedSplit{"llama3", "llama-v3"}, NamedSplit{"qwen3", "qwen2"}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "llama3" with "llama-bpe" becomes "llama3_llama_bpe".
                             std::string name = info.param.fixture + "_" + info.param.pre;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A name we do not know keeps the fixed table: the ids are those of a file without the
// key, and the texts listed as different by design keep their pinned ids.
TEST(TokenizerOwnSplit, UnknownNameKeepsTheFixedTable) {
    for (const std::string name : {"llama3", "qwen3"}) {
        const Fixture f = load_fixture(name);
        // Loaded before the capture starts, so nothing it might print can end up in the warning
        // compared below.
        auto absent = load_fixture_tokenizer(f, std::nullopt);
        ::testing::internal::CaptureStderr();
        auto unknown = load_fixture_tokenizer(f, "not-a-known-split");
        // The capture ends before the first ASSERT, which could otherwise leave the test with
        // stderr still redirected. The comparison is exact, so the warning must appear once and
        // with no other output.
        const std::string warning = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(absent && unknown);
        EXPECT_EQ(warning,
                  "warning: unknown pre-tokenizer \"not-a-known-split\" in `tokenizer.ggml.pre`; "
                  "using the fixed piece rules\n");
        EXPECT_EQ(unknown->pre_tokenizer(), PreTokenizer::fixed_table);
        size_t pinned = 0;
        std::vector<OracleCase> all = f.cases;
        all.insert(all.end(), f.split_texts.begin(), f.split_texts.end());
        for (const auto& c : all) {
            const auto ids = unknown->encode(c.text, kBosNone);
            EXPECT_EQ(ids, absent->encode(c.text, kBosNone)) << name << ": " << c.text;
            // Agreement with the tokenizer built without the key is not enough, as both could
            // change together. The pinned ids tie them to fixed values.
            if (const ByDesign* d = differs_by_design(name, c.text)) {
                EXPECT_EQ(package_ids(f, ids), d->ours) << name << ": " << c.text;
                ++pinned;
            }
        }
        // kByDesign has eight entries for llama3 and seven for qwen3, so seven is the most that
        // both can reach. A lower count means that an entry no longer matches a corpus text.
        EXPECT_GE(pinned, 7u) << name;
    }
}

}  // namespace
}  // namespace halvoren
