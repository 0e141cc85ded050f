/*
 * Checks which layers of a model qualify for the GPU and how the tensors outside the layers are
 * loaded, using small GGUF files written for the purpose. build writes a file into a temporary
 * directory, opens it again and derives the layout, so the tests work on a model that went through
 * the real reader. The eligibility table then varies one trait at a time, and the loading tests
 * open a second reader on the same path to fetch the tensor bytes.
 */
#include "engine/runtime/loader/model_globals.h"

#include <gtest/gtest.h>

#include "tests/support/gguf_writer.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

using testing::GgufWriter;
namespace ggml_id = testing::ggml_id;

// Members are destroyed in reverse order, so the model goes before the directory that holds its
// file. Keep dir first.
struct Built {
    testing::TempDir dir;
    std::string path;
    GgufModel model;
    ModelLayout layout;
};

// Dense llama-style layers; `edit` may add or replace tensors of layer `l` by writing them.
std::unique_ptr<Built> build(const std::vector<uint32_t>& layer_numbers,
                             const std::function<void(GgufWriter&, uint32_t)>& extra = {},
                             uint32_t matrix_type = ggml_id::kQ4_K, bool with_gate = true, bool with_output = true,
                             std::vector<uint64_t> embd_dims = {256, 32}) {
    auto b = std::make_unique<Built>();
    GgufWriter w;
    w.kv_string("general.architecture", "llama");
    w.tensor("token_embd.weight", embd_dims, ggml_id::kQ8_0);
    w.tensor("output_norm.weight", {256}, ggml_id::kF32);
    if (with_output) w.tensor("output.weight", {256, 32}, ggml_id::kQ6_K);
    // The given numbers go into the tensor names unchanged, so {0, 1, 3} really leaves a gap at 2.
    for (uint32_t l : layer_numbers) {
        const std::string p = "blk." + std::to_string(l) + ".";
        w.tensor(p + "attn_norm.weight", {256}, ggml_id::kF32);
        for (const char* m : {"attn_q", "attn_k", "attn_v", "attn_output", "ffn_up", "ffn_down"}) {
            w.tensor(p + m + ".weight", {256, 256}, matrix_type);
        }
        // The gate is written apart from the other matrices so that a case can leave it out.
        if (with_gate) w.tensor(p + "ffn_gate.weight", {256, 256}, matrix_type);
        w.tensor(p + "ffn_norm.weight", {256}, ggml_id::kF32);
        w.tensor(p + "attn_q_norm.weight", {32}, ggml_id::kF32);
        w.tensor(p + "attn_k_norm.weight", {32}, ggml_id::kF32);
        // The callback runs once per layer, after that layer's standard tensors, and gets the
        // layer number so that it can act on one layer alone.
        if (extra) extra(w, l);
    }
    b->path = w.write(b->dir.file("m.gguf"));
    auto m = GgufModel::open(b->path);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(m) << m.error().message();
    b->model = std::move(*m);
    // The layout is derived from the model in its final place, so this has to follow the move
    // above.
    b->layout = ModelLayout::from_gguf(b->model);
    return b;
}

TEST(GpuEligibility, Table) {
    auto none = [](GgufWriter&, uint32_t) {};
    struct Case {
        const char* name;
        std::unique_ptr<Built> model;
        bool gpu_ready;
        std::optional<size_t> want;
    };
    // An empty want means that no layer was found ineligible; otherwise it is the index of the
    // first one that was. The post norm case changes layer 1 alone and expects 1, which shows that
    // the good layer 0 is passed over. In the gap case 2 is both the missing number and the
    // position of the layer numbered 3.
    std::vector<Case> cases;
    cases.push_back({"dense q4_k with gpu", build({0, 1}), true, std::nullopt});
    cases.push_back({"dense q4_k without accelerator", build({0, 1}), false, 0});
    cases.push_back({"gap in numbering", build({0, 1, 3}), true, 2});
    cases.push_back({"q4_1 matrix", build({0}, none, 3), true, 0});
    cases.push_back({"q3_k matrix", build({0}, none, 11), true, 0});
    cases.push_back({"1-D q bias stays eligible",
                     build({0}, [](GgufWriter& w, uint32_t) { w.tensor("blk.0.attn_q.bias", {256}, ggml_id::kF32); }),
                     true, std::nullopt});
    cases.push_back({"fused qkv",
                     build({0}, [](GgufWriter& w, uint32_t) { w.tensor("blk.0.attn_qkv.weight", {256, 768}, ggml_id::kQ4_K); }),
                     true, 0});
    cases.push_back({"router", build({0}, [](GgufWriter& w, uint32_t) {
                         w.tensor("blk.0.ffn_gate_inp.weight", {256, 4}, ggml_id::kF32);
                     }), true, 0});
    cases.push_back({"post norm", build({0, 1}, [](GgufWriter& w, uint32_t l) {
                         if (l == 1) w.tensor("blk.1.post_ffw_norm.weight", {256}, ggml_id::kF32);
                     }), true, 1});
    // The expert tensor has the same type that makes a layer's own matrices ineligible in the q4_1
    // case, so this passes only if that tensor is left out of the judgement.
    cases.push_back({"shared expert and other ignored", build({0}, [](GgufWriter& w, uint32_t) {
                         w.tensor("blk.0.ffn_up_shexp.weight", {256, 256}, 3);
                         w.tensor("blk.0.rope_freqs.weight", {16}, ggml_id::kF32);
                     }), true, std::nullopt});
    cases.push_back({"no ffn_gate", build({0}, none, ggml_id::kQ4_K, false), true, 0});
    cases.push_back({"no layers", build({}), true, std::nullopt});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Accelerator readiness is passed in as a flag, so the verdicts for a machine with a GPU
        // can be tested on one without.
        EXPECT_EQ(find_gpu_ineligible_layer_with(c.model->layout.layers, c.model->model, c.gpu_ready), c.want);
    }
    // The engine here has no accelerator: a dense model is judged ineligible through it.
    ComputeEngine engine(ComputeConfig{1, 0, 0, true});
    EXPECT_EQ(find_gpu_ineligible_layer(cases[0].model->layout.layers, cases[0].model->model, engine), 0u);
}

TEST(GlobalTensors, LoadTiedAndUntied) {
    auto untied = build({0});
    auto reader = GgufFileReader::open_shards(untied->path, ReadAccess::Random);
    ASSERT_TRUE(reader);
    auto g = load_global_tensors(untied->model, *reader, 256);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->vocab_size, 32u);
    // Q8_0 packs 32 values into 34 bytes: 32 rows of 256 make 8192 values, so 256 blocks and 8704
    // bytes.
    EXPECT_EQ(g->token_embd.size(), 32u * 256 / 32 * 34);
    EXPECT_EQ(g->token_embd_type, GgmlType::Q8_0);
    // 256 floats of four bytes each.
    EXPECT_EQ(g->output_norm.size(), 1024u);
    ASSERT_TRUE(g->output.has_value());
    EXPECT_EQ(g->output_type, GgmlType::Q6_K);
    EXPECT_FALSE(g->tied_embeddings);

    auto tied = build({0}, {}, ggml_id::kQ4_K, true, false);
    auto tied_reader = GgufFileReader::open_shards(tied->path, ReadAccess::Random);
    ASSERT_TRUE(tied_reader);
    auto t = load_global_tensors(tied->model, *tied_reader, 256);
    ASSERT_TRUE(t);
    // Without output.weight the embedding serves as the output matrix. The output field stays
    // empty and output_type repeats the embedding's type, so code using the output must look at
    // the flag or the optional first.
    EXPECT_TRUE(t->tied_embeddings);
    EXPECT_FALSE(t->output.has_value());
    EXPECT_EQ(t->output_type, GgmlType::Q8_0);
}

TEST(GlobalTensors, ShapeErrors) {
    // A single dimension gives the hidden size but no vocabulary size.
    auto one_d = build({0}, {}, ggml_id::kQ4_K, true, true, {256});
    auto r1 = GgufFileReader::open_shards(one_d->path, ReadAccess::Random);
    ASSERT_TRUE(r1);
    EXPECT_EQ(load_global_tensors(one_d->model, *r1, 256).error().message(),
              RuntimeError::invalid_config("token_embd.weight must be a 2D tensor [hidden_dim, vocab_size]").message());
    auto wide = build({0});
    auto r2 = GgufFileReader::open_shards(wide->path, ReadAccess::Random);
    ASSERT_TRUE(r2);
    // The file is well formed with dimension 0 equal to 256; it is the requested width of 2048
    // that disagrees.
    EXPECT_EQ(load_global_tensors(wide->model, *r2, 2048).error().message(),
              RuntimeError::invalid_config("token_embd.weight dimension 0 does not match embedding_length").message());
    GgufModel empty;
    // The reader's file does contain this tensor, so the error shows that the lookup goes through
    // the model's own table.
    EXPECT_EQ(load_global_tensors(empty, *r2, 256).error().message(),
              RuntimeError::missing_global_tensor("token_embd.weight").message());
}

}  // namespace
}  // namespace halvoren
