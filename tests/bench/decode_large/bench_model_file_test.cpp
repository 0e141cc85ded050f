// The bench's model files: a small shape written by the same code as the 1B and 7B files.
// Other GGUF readers need a vocabulary; the one written is the vocabulary the runtime made up
// for these files before they carried one, so a run reads the same tokens either way. The
// tensor region stays the bytes the files have always held.
#include "bench/decode_large/bench_model_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/core/gguf_model.h"
#include "engine/runtime/model/model_load_options.h"
#include "engine/runtime/model/model_runtime.h"
#include "tests/support/temp_dir.h"

namespace halvoren::bench {
namespace {

// Two layers, narrow enough for a test; widths are multiples of the Q4_K block.
constexpr ModelShape kTinyShape{"tiny", 256, 2, 512, 4, 2, 320};

uint64_t fnv1a(const uint8_t* p, size_t n, uint64_t h = 0xCBF29CE484222325ull) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The tensor table (name, type, dims, offset in the data section) and the data section.
struct TensorChecksums {
    uint64_t table = 0, data = 0;
};

TensorChecksums checksums_of(const std::string& path, const GgufModel& model) {
    TensorChecksums c{0xCBF29CE484222325ull, 0};
    for (const GgufTensorInfo& t : model.tensors) {
        char line[160];
        const int n = std::snprintf(line, sizeof line, "%s %u %llu %llu %llu\n", t.name.c_str(), ggml_type_id(t.ggml_type),
                                    static_cast<unsigned long long>(t.dims[0]), static_cast<unsigned long long>(t.dims[1]),
                                    static_cast<unsigned long long>(t.offset));
        c.table = fnv1a(reinterpret_cast<const uint8_t*>(line), static_cast<size_t>(n), c.table);
    }
    const std::vector<uint8_t> bytes = file_bytes(path);
    if (model.tensor_data_offset <= bytes.size()) {
        c.data = fnv1a(bytes.data() + model.tensor_data_offset, bytes.size() - model.tensor_data_offset);
    }
    return c;
}

TEST(BenchModelFile, CarriesAVocabularyAndTheSameTensorBytes) {
    struct Case {
        GgmlType type;
        TensorChecksums want;
    };
    const Case cases[] = {
        // What the writer gave before the files carried a vocabulary.
        {GgmlType::Q4_0, {0xf062ac0960f3ac4full, 0xad08c41ab34a3317ull}},
        {GgmlType::Q4_K, {0x61b241a8797c8eaaull, 0xe1e9015d99664401ull}},
        {GgmlType::Q8_0, {0xb893849f773d3887ull, 0x911496936750827dull}},
    };
    testing::TempDir dir;
    const Tokenizer synthetic = Tokenizer::synthetic(kTinyShape.vocab);
    for (const Case& c : cases) {
        SCOPED_TRACE(weight_type_word(c.type));
        const std::string path = ensure_model_file(dir.path(), kTinyShape, c.type);
        auto model = GgufModel::open(path);
        ASSERT_TRUE(model.has_value());
        const TensorChecksums got = checksums_of(path, *model);
        EXPECT_EQ(got.table, c.want.table);
        EXPECT_EQ(got.data, c.want.data);

        const std::string* kind = model->find_string("tokenizer.ggml.model");
        EXPECT_TRUE(kind != nullptr && *kind == "llama");
        EXPECT_EQ(model->find_u32("tokenizer.ggml.bos_token_id"), 1u);
        EXPECT_EQ(model->find_u32("tokenizer.ggml.eos_token_id"), 2u);
        const std::string* tmpl = model->find_string("tokenizer.chat_template");
        EXPECT_TRUE(tmpl != nullptr && tmpl->find("[INST]") != std::string::npos);

        // Our reader takes the file's vocabulary (a missing one would fall back to the
        // synthetic vocabulary without failing, so compare what it read as well).
        auto from_file = Tokenizer::from_gguf(path, *model);
        ASSERT_TRUE(from_file.has_value()) << from_file.error().message();
        EXPECT_EQ(from_file->tokens(), synthetic.tokens());
        EXPECT_EQ(from_file->token_types(), synthetic.token_types());
        EXPECT_EQ(from_file->scores(), synthetic.scores());
        EXPECT_EQ(from_file->unknown_id(), synthetic.unknown_id());
        EXPECT_TRUE(from_file->chat_template().has_value());
        for (const char* text : {"Once upon a time", " tok_300\n", "\xE2\x96\x81x\xF0\x9F\x99\x82"}) {
            EXPECT_EQ(from_file->encode(text, kBosDefault), synthetic.encode(text, kBosDefault)) << text;
        }

        ModelLoadOptions load = default_model_load_options();
        load.compute_threads = 1;
        load.use_gpu = false;
        auto runtime = load_model(path, load);
        ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
        EXPECT_EQ(runtime->tokenizer().tokens(), synthetic.tokens());
    }
}

}  // namespace
}  // namespace halvoren::bench
