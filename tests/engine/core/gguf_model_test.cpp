/*
 * Exercises opening GGUF models, from the file name of a single shard to the merged tensors and
 * metadata. The name tests come first because opening any shard of a split set relies on the
 * discovered list of its siblings. The SplitSet tests then write small shards into a temporary
 * directory, open one of them and check merging, error texts and array reads that go back to the
 * right file. The last tests open real model files and pin the counts, offsets and values found in
 * them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "engine/core/gguf_model.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/shared_models.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

using testing::GgufWriter;
namespace gt = testing::ggml_id;

TEST(SplitShardName, Table) {
    struct Case {
        const char* path;
        std::optional<SplitShardName> want;
    };
    // The width is that of the wider number: "2-of-10" gives 2 and "001-of-2" gives 3. The
    // extension may be in upper case, but "-of-" may not. A name is also rejected when its prefix
    // is empty, its index is 0 or above the count, or its count is 1 or as large as 70000.
    const Case cases[] = {
        {"dir/model-00002-of-00003.gguf", SplitShardName{"model", 2, 3, 5}},
        {"Model-2-of-10.GGUF", SplitShardName{"Model", 2, 10, 2}},
        {"a-b-001-of-2.gguf", SplitShardName{"a-b", 1, 2, 3}},
        {"x-00001-of-00001.gguf", std::nullopt},
        {"-00001-of-00002.gguf", std::nullopt},
        {"a-0-of-2.gguf", std::nullopt},
        {"a-3-of-2.gguf", std::nullopt},
        {"a-1-of-70000.gguf", std::nullopt},
        {"a-1-OF-2.gguf", std::nullopt},
        {"a-1-of-2.bin", std::nullopt},
        {"a-1-of-.gguf", std::nullopt},
        {"a--of-2.gguf", std::nullopt},
        {"m.gguf", std::nullopt},
        {"dir/", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_split_shard_name(c.path);
        // Both sides must agree on having a value before the fields are compared; a rejected name
        // has no fields to check.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path;
        if (!got) continue;
        EXPECT_EQ(got->prefix, c.want->prefix) << c.path;
        EXPECT_EQ(got->index, c.want->index) << c.path;
        EXPECT_EQ(got->count, c.want->count) << c.path;
        EXPECT_EQ(got->width, c.want->width) << c.path;
    }
    // This is narrower than parsing: shard 1 of 3 is a valid split name, yet the answer is false,
    // while a later shard gives true.
    EXPECT_FALSE(is_split_shard_name("m-00001-of-00003.gguf"));
    EXPECT_FALSE(is_split_shard_name("m.gguf"));
    EXPECT_TRUE(is_split_shard_name("m-00003-of-00003.gguf"));
}

TEST(SplitShardName, DiscoveryStartsAtShardOne) {
    EXPECT_EQ(discover_shard_paths("/m/model-00002-of-00003.gguf"),
              (std::vector<std::string>{"/m/model-00001-of-00003.gguf", "/m/model-00002-of-00003.gguf",
                                        "/m/model-00003-of-00003.gguf"}));
    // The names are rebuilt with both numbers padded to the common width, so index 2 becomes "02".
    // The path passed in is therefore absent from its own result, which the count of 0 below pins.
    auto ten = discover_shard_paths("Model-2-of-10.GGUF");
    ASSERT_EQ(ten.size(), 10u);
    EXPECT_EQ(ten.front(), "Model-01-of-10.GGUF");
    EXPECT_EQ(ten.back(), "Model-10-of-10.GGUF");
    EXPECT_EQ(std::count(ten.begin(), ten.end(), "Model-2-of-10.GGUF"), 0);
    // A name that does not parse as a shard is returned unchanged as the only path, so single-file
    // models can take the same route.
    EXPECT_EQ(discover_shard_paths("a-1-OF-2.gguf"), (std::vector<std::string>{"a-1-OF-2.gguf"}));
}

TEST(MmprojFileName, NameOrDefault) {
    EXPECT_EQ(mmproj_file_name("/models/vision-proj.gguf"), "vision-proj.gguf");
    // A path that ends in ".." names no file, so it gets the default just as an empty path does.
    EXPECT_EQ(mmproj_file_name("/models/x/.."), "mmproj.gguf");
    EXPECT_EQ(mmproj_file_name(""), "mmproj.gguf");
}

TEST(GgufValue, UnsignedReadings) {
    using S = GgufValue::Storage;
    // The index picks the variant alternative directly, so these numbers must follow the order of
    // the alternatives in Storage. Any integer width is accepted if the value fits: -1 and 2^32
    // lie just outside the range on either side. Floats and booleans are refused even when they
    // hold a whole number.
    EXPECT_FALSE(GgufValue(S(std::in_place_index<11>, int64_t{-1})).as_u32());
    EXPECT_FALSE(GgufValue(S(std::in_place_index<10>, uint64_t{1} << 32)).as_u32());
    EXPECT_EQ(GgufValue(S(std::in_place_index<2>, uint16_t{7})).as_u32(), 7u);
    EXPECT_EQ(GgufValue(S(std::in_place_index<5>, int32_t{0})).as_u32(), 0u);
    EXPECT_FALSE(GgufValue(S(std::in_place_index<6>, 3.0f)).as_u32());
    EXPECT_FALSE(GgufValue(S(std::in_place_index<7>, true)).as_u32());
}

class SplitSet : public ::testing::Test {
protected:
    // Shard i (1-based) of n with one tensor "t{i}" and keys "shared" and "only.{i}".
    GgufWriter shard(int i, int n) {
        GgufWriter w;
        // Only the first shard declares the count, so its metadata has three keys and that of the
        // others two.
        if (i == 1) w.kv_u16("split.count", static_cast<uint16_t>(n));
        w.kv_u32("shared", static_cast<uint32_t>(i)).kv_u32("only." + std::to_string(i), 1);
        w.tensor("t" + std::to_string(i), {8}, gt::kF32);
        return w;
    }
    std::string path(int i, int n) {
        // Five digits match the names that discovery rebuilds from such a path, so the strings can
        // be compared directly.
        return dir_.file(fmt::format("model-{:05}-of-{:05}.gguf", i, n));
    }
    // GoogleTest builds a new fixture object for each test, so every test has its own directory
    // object.
    testing::TempDir dir_;
};

TEST_F(SplitSet, MergesShardsInOrder) {
    uint64_t total = 0;
    for (int i = 1; i <= 3; ++i) {
        auto w = shard(i, 3);
        if (i == 3) w.tensor("t3b", {4}, gt::kF32);
        total += w.build().bytes.size();
        w.write(path(i, 3));
    }
    // Opening the middle shard must still load the set from shard 1, otherwise the tensor order
    // and the surviving "shared" value would differ.
    auto m = GgufModel::open(path(2, 3));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->shard_paths, (std::vector<std::string>{path(1, 3), path(2, 3), path(3, 3)}));
    ASSERT_EQ(m->tensors.size(), 4u);
    EXPECT_EQ(m->tensor_count, 4u);
    EXPECT_EQ(m->tensors[0].name, "t1");
    // shard_index counts from 0 while file names count from 1, so "t3" from the third file has
    // index 2.
    EXPECT_EQ(m->tensors[0].shard_index, 0);
    EXPECT_EQ(m->tensors[2].name, "t3");
    EXPECT_EQ(m->tensors[2].shard_index, 2);
    EXPECT_EQ(m->tensors[3].shard_index, 2);
    // The lookup returns a pointer into the tensors vector, not a copy, so it must not outlive the
    // model or a reallocation of that vector.
    EXPECT_EQ(m->find_tensor("t3b"), &m->tensors[3]);
    EXPECT_EQ(*m->metadata.at("shared").get<uint32_t>(), 1u);  // the first shard's value stays
    EXPECT_TRUE(m->metadata.contains("only.3"));
    EXPECT_EQ(m->file_size, total);
    // This counts the first shard's keys only (split.count, shared, only.1), although the merged
    // map also holds keys from later shards.
    EXPECT_EQ(m->metadata_kv_count, 3u);
}

TEST_F(SplitSet, DeclaredCountAndMissingShards) {
    // Names say two shards, metadata says three.
    auto first = shard(1, 3);
    first.write(dir_.file("m-00001-of-00002.gguf"));
    shard(2, 3).write(dir_.file("m-00002-of-00002.gguf"));
    auto m = GgufModel::open(dir_.file("m-00002-of-00002.gguf"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "I/O error: GGUF metadata declares split.count=3, but only 2 shard(s) were "
                                   "discovered from '" + dir_.file("m-00001-of-00002.gguf") + "'");
    // The mismatch is reported with ENOENT as if a shard file were missing, even though both
    // discovered files exist.
    EXPECT_EQ(m.error().io.code, ENOENT);

    // Here the declared count agrees with the name, so the failure comes from opening the second
    // file, and the message gives its position and path.
    shard(1, 2).write(path(1, 2));
    auto missing = GgufModel::open(path(1, 2));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "I/O error: failed to open GGUF shard 2/2 '" + path(2, 2) + "': No such file or directory");
    EXPECT_EQ(missing.error().io.code, ENOENT);

    auto none = GgufModel::open(dir_.file("absent.gguf"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, GgufError::Kind::Io);
    EXPECT_EQ(none.error().io.code, ENOENT);
}

TEST_F(SplitSet, DuplicateTensorAcrossShards) {
    shard(1, 2).write(path(1, 2));
    GgufWriter second;
    // The second shard repeats a tensor name and adds no metadata. Unlike a repeated key, where
    // the first value stays, a repeated tensor fails the whole open.
    second.tensor("t1", {8}, gt::kF32);
    second.write(path(2, 2));
    auto m = GgufModel::open(path(1, 2));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "duplicate tensor name in GGUF table: 't1'");
}

TEST_F(SplitSet, ArrayReadersFetchSkippedArraysFromTheirShard) {
    std::vector<float> big(50'000);
    // Halves of integers this small are exact in a float, so the arrays can be compared for
    // equality after the round trip.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i) * 0.5f;
    std::vector<std::string> words(4097);
    for (size_t i = 0; i < words.size(); ++i) words[i] = "w" + std::to_string(i);

    auto first = shard(1, 2);
    first.kv_f64_array("f64", {0.1, 2.5}).kv_i32_array("i32", {1}).kv_f32("scalar", 1.0f);
    first.kv_f32_array("big.first", big);
    first.write(path(1, 2));
    auto second = shard(2, 2);
    // Padding makes the offsets differ from the first shard's, so reading the wrong file shows.
    second.kv_string("pad", std::string(1000, 'p')).kv_string_array("words", words).kv_f32_array("big.second", big);
    second.write(path(2, 2));

    auto m = GgufModel::open(path(1, 2));
    ASSERT_TRUE(m) << m.error().message();
    // The result has two layers: the outer one fails on a read error, the inner one is empty when
    // the key has no suitable array. A stored f64 array is accepted and narrowed to float, so 0.1
    // is expected back as 0.1f.
    auto f64 = read_meta_f32_array(*m, "f64");
    ASSERT_TRUE(f64 && *f64);
    EXPECT_EQ(**f64, (std::vector<float>{0.1f, 2.5f}));
    // An integer array, a lone float, an absent key and a float array read as strings all give an
    // empty inner value instead of an error.
    EXPECT_FALSE(*read_meta_f32_array(*m, "i32"));
    EXPECT_FALSE(*read_meta_f32_array(*m, "scalar"));
    EXPECT_FALSE(*read_meta_f32_array(*m, "absent"));
    EXPECT_FALSE(*read_meta_string_array(*m, "f64"));
    for (const char* key : {"big.first", "big.second"}) {
        auto got = read_meta_f32_array(*m, key);
        ASSERT_TRUE(got && *got) << key;
        EXPECT_EQ(**got, big) << key;
    }
    auto w = read_meta_string_array(*m, "words");
    ASSERT_TRUE(w && *w);
    EXPECT_EQ(**w, words);
}

TEST_F(SplitSet, SkippedArrayCutShortIsAnIoError) {
    std::vector<float> big(10'000, 1.0f);
    GgufWriter w;
    w.kv_f32_array("big", big);
    auto bytes = w.build().bytes;
    // Keep the header but claim more elements than the file holds: the parser only seeks,
    // the reader then runs into the end of the file.
    bytes.resize(bytes.size() - 4 * 5000);
    // The 10,000 floats take 40,000 bytes and 20,000 bytes are cut from the end, so the declared
    // length reaches far past the end of the file.
    testing::write_file(dir_.file("cut.gguf"), bytes);
    auto m = GgufModel::open(dir_.file("cut.gguf"));
    ASSERT_TRUE(m) << m.error().message();
    auto got = read_meta_f32_array(*m, "big");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "I/O error: unexpected end of file (" + dir_.file("cut.gguf") + ")");
}

std::map<std::string, int> type_counts(const GgufModel& m) {
    std::map<std::string, int> counts;
    // A missing key starts at 0, and types without tensors get no entry, so comparing whole maps
    // also catches an unexpected type.
    for (const auto& t : m.tensors) ++counts[std::string(ggml_type_name(t.ggml_type))];
    return counts;
}

TEST(RealModels, Stories260K) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    auto m = GgufModel::open(path);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->version, 3u);
    EXPECT_EQ(m->metadata_kv_count, 19u);
    EXPECT_EQ(m->tensors.size(), 48u);
    EXPECT_EQ(m->tensor_data_offset, 14'176u);
    // All tensors are F32, so the size can be cross-checked with the parameter count below: 14,176
    // + 292,800 * 4 = 1,185,376.
    EXPECT_EQ(m->file_size, 1'185'376u);
    EXPECT_EQ(type_counts(*m), (std::map<std::string, int>{{"F32", 48}}));
    EXPECT_EQ(*m->metadata.at("general.architecture").as_string(), "llama");
    EXPECT_EQ(m->metadata.at("llama.block_count").as_u32(), 5u);
    EXPECT_EQ(*m->find_string("tokenizer.ggml.model"), "llama");
    EXPECT_EQ(m->find_u32("tokenizer.ggml.bos_token_id"), 1u);
    // The key is spelled as it is stored in the file and must stay so for the lookup to match. Its
    // value is the largest 32-bit number, which has to come back as a value and not be refused as
    // out of range.
    EXPECT_EQ(m->find_u32("tokenizer.ggml.seperator_token_id"), 0xFFFFFFFFu);
    EXPECT_EQ(m->find_f32("llama.attention.layer_norm_rms_epsilon"), 1e-5f);
    EXPECT_FALSE(m->find_bool("tokenizer.ggml.add_bos_token"));
    // The key exists but holds an integer, so a lookup for a string finds nothing.
    EXPECT_FALSE(m->find_string("llama.block_count"));
    const auto* k = m->find_tensor("blk.0.attn_k.weight");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->dims, (std::array<uint64_t, 4>{64, 32, 1, 1}));
    auto tokens = read_meta_string_array(*m, "tokenizer.ggml.tokens");
    ASSERT_TRUE(tokens && *tokens);
    ASSERT_EQ((*tokens)->size(), 512u);
    EXPECT_EQ((**tokens)[0], "<unk>");
    EXPECT_EQ((**tokens)[3], "<0x00>");
    uint64_t params = 0;
    // Unused dimensions are stored as 1, as in the {64, 32, 1, 1} above, so multiplying all four
    // entries works for tensors of any rank.
    for (const auto& t : m->tensors) params += t.dims[0] * t.dims[1] * t.dims[2] * t.dims[3];
    EXPECT_EQ(params, 292'800u);
}

TEST(RealModels, TinyStoriesQ2K) {
    HALVOREN_SHARED_MODEL(path, "TinyStories-656K-Q2_K.gguf");
    auto m = GgufModel::open(path);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->metadata_kv_count, 34u);
    EXPECT_EQ(m->tensors.size(), 20u);
    EXPECT_EQ(m->tensor_data_offset, 50'848u);
    // The expected types come from the tensor table, not from the file name: no tensor here is
    // Q2_K. The counts add up to the 20 tensors above.
    EXPECT_EQ(type_counts(*m), (std::map<std::string, int>{{"F32", 5}, {"IQ4_NL", 14}, {"Q8_0", 1}}));
    EXPECT_EQ(m->tensors[0].name, "output_norm.weight");
    EXPECT_FALSE(m->find_tensor("output.weight"));
    auto scores = read_meta_f32_array(*m, "tokenizer.ggml.scores");
    ASSERT_TRUE(scores && *scores);
    ASSERT_EQ((*scores)->size(), 2048u);
    EXPECT_EQ((**scores)[100], -1000.0f);
    EXPECT_EQ(m->find_bool("tokenizer.ggml.add_bos_token"), true);
    EXPECT_EQ(m->find_bool("tokenizer.ggml.add_eos_token"), false);
    // The second factor equals the 2048 scores read above, one embedding row of 128 values for
    // each token.
    EXPECT_EQ(m->find_tensor("token_embd.weight")->element_count(), 128u * 2048);
}

TEST(RealModels, VisionProjector) {
    HALVOREN_SHARED_MODEL(path, "mmproj-tinygemma3.gguf");
    auto m = GgufModel::open(path);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->metadata_kv_count, 20u);
    EXPECT_EQ(m->tensors.size(), 71u);
    EXPECT_EQ(m->tensor_data_offset, 4'832u);
    EXPECT_EQ(type_counts(*m), (std::map<std::string, int>{{"F16", 1}, {"F32", 46}, {"Q8_0", 24}}));
    const auto* patch = m->find_tensor("v.patch_embd.weight");
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->n_dims, 4);
    // With n_dims at 4, all four entries come from the file and none is filler, unlike in the
    // two-dimensional tensor of the first model.
    EXPECT_EQ(patch->dims, (std::array<uint64_t, 4>{2, 2, 3, 128}));
    auto mean = read_meta_f32_array(*m, "clip.vision.image_mean");
    ASSERT_TRUE(mean && *mean);
    EXPECT_EQ(**mean, (std::vector<float>{0.5f, 0.5f, 0.5f}));
}

}  // namespace
}  // namespace halvoren
