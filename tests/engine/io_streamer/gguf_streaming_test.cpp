// The streaming types over real GGUF files made with the test writer.
#include <gtest/gtest.h>

#include "engine/core/gguf_model.h"
#include "engine/core/model_layout.h"
#include "engine/io_streamer/gguf_file_reader.h"
#include "engine/io_streamer/moe_expert_store.h"
#include "engine/io_streamer/prefetcher.h"
#include "platform/file.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

using testing::GgufWriter;
namespace ggml_id = testing::ggml_id;

// Fills the data section with a position pattern so staged bytes can be checked.
void fill_data(const std::string& path, const GgufModel& m) {
    auto f = platform::File::open(path, platform::OpenMode::ReadWrite);
    ASSERT_TRUE(f);
    // The offsets come from the parsed model, so the file must be opened as a model before it is
    // filled. Only tensor data is overwritten, and the header stays valid.
    for (const GgufTensorInfo& t : m.tensors) {
        std::vector<std::byte> bytes(t.byte_size);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte(static_cast<uint8_t>((t.abs_offset + i) * 7));
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(f->write_all_at(t.abs_offset, bytes));
    }
}

// Writes, parses and fills a two-layer model for each test that needs one. The directory is a
// member because the tests open the file again through `path`, after the constructor is done.
struct TwoLayerModel {
    TwoLayerModel() {
        GgufWriter w;
        w.kv_string("general.architecture", "llama").kv_u32("llama.block_count", 2);
        w.tensor("token_embd.weight", {16, 8}, ggml_id::kF32);
        // Each layer holds 64 + 1024 + 2048 bytes of F32 data, in the order the tensors are
        // written.
        for (int l = 0; l < 2; ++l) {
            std::string b = "blk." + std::to_string(l) + ".";
            w.tensor(b + "attn_norm.weight", {16}, ggml_id::kF32);
            w.tensor(b + "attn_q.weight", {16, 16}, ggml_id::kF32);
            w.tensor(b + "ffn_up.weight", {16, 32}, ggml_id::kF32);
        }
        path = w.write(dir.file("tiny.gguf"));
        auto m = GgufModel::open(path);
        // A constructor cannot use ASSERT, which returns from the function, so a failed open is
        // only recorded here.
        EXPECT_TRUE(m) << m.error().message();
        model = std::move(*m);
        // Has to follow the move: the layout is derived from the member, which is empty until
        // then.
        layout = ModelLayout::from_gguf(model);
        fill_data(path, model);
    }
    testing::TempDir dir;
    std::string path;
    GgufModel model;
    ModelLayout layout;
};

TEST(GgufStreaming, LayerPlansCoverEveryTensorAt64ByteReads) {
    TwoLayerModel fx;
    ASSERT_EQ(fx.layout.layers.size(), 2u);
    LayerReadPlan p = plan_layer_reads(fx.model, fx.layout.layers[1], kDefaultCoalesceGap, ReadScope::All);
    EXPECT_EQ(p.layer_index, 1u);
    ASSERT_EQ(p.reads.size(), 1u);  // alignment gaps are far below 256 KiB
    ASSERT_EQ(p.placements.size(), 3u);
    for (const TensorPlacement& pl : p.placements) {
        const GgufTensorInfo& t = fx.model.tensors[pl.tensor_index];
        // With one read, staging mirrors the file, so a tensor's place is its distance from the
        // start of the span.
        EXPECT_EQ(pl.staging_offset, t.abs_offset - p.span_start);
        EXPECT_EQ(pl.byte_size, t.byte_size);
    }
    // At gap 0 only tensors that touch or overlap can share a read. Whatever the number of reads,
    // each must start on a 64-byte boundary in staging.
    LayerReadPlan apart = plan_layer_reads(fx.model, fx.layout.layers[1], 0, ReadScope::All);
    for (const CoalescedRead& r : apart.reads) EXPECT_EQ(r.staging_offset % 64, 0u);
}

TEST(GgufStreaming, ReadTensorAndTruncatedShardTexts) {
    TwoLayerModel fx;
    const GgufTensorInfo& q = *fx.model.find_tensor("blk.1.attn_q.weight");
    const GgufTensorInfo& up = *fx.model.find_tensor("blk.1.ffn_up.weight");
    {
        // This reader lives in its own block and records the file size before the cut; the one
        // opened after the block sees the shortened file. The same request therefore fails in two
        // different ways.
        auto reader = GgufFileReader::open_shards(fx.path, ReadAccess::Sequential);
        ASSERT_TRUE(reader) << reader.error().message();
        std::vector<std::byte> out(q.byte_size);
        // attn_q is 16 x 16 floats, 1024 bytes, so one byte less must be refused.
        EXPECT_EQ(reader->read_tensor(q, out.data(), q.byte_size - 1).error().message(),
                  "staging buffer too small: required 1024 B, capacity 1023 B");
        auto ok = reader->read_tensor(q, out.data(), q.byte_size);
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->bytes, q.byte_size);
        EXPECT_EQ(out[5], std::byte(static_cast<uint8_t>((q.abs_offset + 5) * 7)));

        // Cut after opening: the read runs into the end of the file.
        ASSERT_TRUE(platform::File::open(fx.path, platform::OpenMode::ReadWrite)->truncate(up.abs_offset + 100));
        std::vector<std::byte> big(up.byte_size);
        // 100 bytes of ffn_up are left, so the read gets those and then reports the other 2048 -
        // 100 = 1948 as missing, from the new end of the file.
        EXPECT_EQ(reader->read_tensor(up, big.data(), up.byte_size).error().message(),
                  "I/O error: unexpected EOF reading " + std::to_string(up.byte_size - 100) + " bytes at offset " +
                      std::to_string(up.abs_offset + 100) + " (shard 0, " + fx.path + ")");
    }
    // Opened already short: the range check names the tensor.
    auto reader = GgufFileReader::open_shards(fx.path, ReadAccess::Random);
    ASSERT_TRUE(reader);
    std::vector<std::byte> big(up.byte_size);
    // The size known to this reader ends 100 bytes into the tensor, so the range is refused with
    // the tensor's name and never turns into an EOF error.
    EXPECT_EQ(reader->read_tensor(up, big.data(), up.byte_size).error().message(),
              "tensor 'blk.1.ffn_up.weight' range [" + std::to_string(up.abs_offset) + ".." +
                  std::to_string(up.abs_offset + up.byte_size) + ") exceeds file size " +
                  std::to_string(up.abs_offset + 100));
}

TEST(GgufStreaming, PrefetcherOverAModelFile) {
    TwoLayerModel fx;
    StreamerConfig c;
    // Two slots let the next layer load while the current one is still held.
    c.ring_slots = 2;
    c.io_workers = 2;
    c.evict_os_cache = true;
    auto p = Prefetcher::create(fx.path, fx.model, fx.layout.layers, c);
    ASSERT_TRUE(p) << p.error().message();
    for (uint32_t l = 0; l < 2; ++l) {
        // The last layer has no successor, and asking for layer 2 is an error, as the end of the
        // test shows.
        if (l + 1 < 2) {
            ASSERT_TRUE(p->fetch_layer(l + 1));
        }
        auto s = p->acquire_layer(l);
        ASSERT_TRUE(s) << s.error().message();
        for (const TensorPlacement& pl : s->placements) {
            const GgufTensorInfo& t = fx.model.tensors[pl.tensor_index];
            // The placements must belong to the layer acquired, not to the one fetched ahead into
            // the other slot.
            EXPECT_TRUE(t.name.starts_with("blk." + std::to_string(l) + "."));
            for (uint64_t i = 0; i < pl.byte_size; i += 13)
                ASSERT_EQ(s->bytes()[pl.staging_offset + i], std::byte(static_cast<uint8_t>((t.abs_offset + i) * 7)));
        }
        // The loan is moved back after its bytes are checked, which gives up the slot.
        ASSERT_TRUE(p->release_layer(std::move(*s), false));
    }
    // Layer 1 is both fetched ahead and acquired, yet it counts once: the acquire used the load
    // already started.
    EXPECT_EQ(p->stats().layers_loaded, 2u);
    EXPECT_EQ(p->fetch_layer(2).error().message(), "layer index 2 out of range (model has 2 layers)");
}

TEST(GgufStreaming, MoeStoreOverStackedExperts) {
    testing::TempDir dir;
    GgufWriter w;
    w.kv_string("general.architecture", "qwen3moe").kv_u32("qwen3moe.expert_count", 4);
    w.tensor("blk.0.attn_q.weight", {16, 16}, ggml_id::kF32);
    w.tensor("blk.0.ffn_gate_exps.weight", {16, 8, 4}, ggml_id::kF32);  // 512 B per expert
    w.tensor("blk.0.ffn_down_exps.weight", {8, 16, 4}, ggml_id::kF32);
    std::string path = w.write(dir.file("moe.gguf"));
    auto m = GgufModel::open(path);
    ASSERT_TRUE(m) << m.error().message();
    // Has to run before the model is moved into the shared pointer below, since it reads the
    // tensor offsets from `m`.
    fill_data(path, *m);
    auto model = std::make_shared<const GgufModel>(std::move(*m));
    auto layout = std::make_shared<const ModelLayout>(ModelLayout::from_gguf(*model));
    ASSERT_EQ(layout->meta.expert_count, std::optional<uint32_t>(4));

    auto store = MoeExpertStore::open(path, model, layout, MoeExpertStore::kDefaultBudget);
    ASSERT_TRUE(store) << store.error().message();
    auto e = store->get(0, 3);
    ASSERT_TRUE(e) << e.error().message();
    ASSERT_EQ(e->payload->slices.size(), 2u);
    const GgufTensorInfo& gate = *model->find_tensor("blk.0.ffn_gate_exps.weight");
    // Expert 3 takes one slice from each stacked tensor: 16 x 8 floats from gate and 8 x 16 from
    // down, 512 bytes each.
    EXPECT_EQ(e->payload->bytes, 1024u);
    // Slices are contiguous along the outermost dimension, so expert 3 begins 3 * 512 = 1536 bytes
    // into the gate tensor. Gate comes first in the payload because it lies first in the file.
    EXPECT_EQ(e->payload->data.bytes()[1], std::byte(static_cast<uint8_t>((gate.abs_offset + 3 * 512 + 1) * 7)));
    // Experts are numbered from 0, so with a count of 4 the last valid one is 3.
    EXPECT_EQ(store->get(0, 4).error().message(), "expert 4 in layer 0 out of range (expert_count=4)");

    // The prefetcher leaves the experts to the store.
    StreamerConfig c;
    c.ring_slots = 1;
    // Both stacked tensors drop out of the plan, which leaves attn_q as the single placement.
    c.read_scope = ReadScope::SkipExperts;
    auto p = Prefetcher::create(path, *model, layout->layers, c);
    ASSERT_TRUE(p);
    auto s = p->acquire_layer(0);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->placements.size(), 1u);
    EXPECT_EQ(s->placements[0].role, TensorRole::AttnQ);
}

}  // namespace
}  // namespace halvoren
