// Test-only builder of synthetic vision projector files with real tensor data: seeded
// weights stored as F32, F16 or Q8_0, and the "clip." keys of a chosen configuration.
// Used by the encoder tests and the vision benchmark.
#pragma once

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/compute/kernels/half.h"
#include "engine/compute/kernels/quantize_q8_0.h"
#include "engine/core/gguf_model.h"
#include "tests/support/gguf_writer.h"

namespace halvoren::testing {

// One set of dimensions shared by both sides of a test: tower() shapes the tensors and writes the
// keys from it, and NaiveEncoder::encode reads the same values. The defaults give a grid of 32 / 8
// = 4, so n = 16 patches.
struct ProjectorConfig {
    std::string type = "mlp";  // "clip.projector_type"
    uint32_t image_size = 32;
    uint32_t patch_size = 8;
    uint32_t d = 32;
    uint32_t heads = 2;
    uint32_t blocks = 1;
    uint32_t ffn = 64;
    uint32_t hidden = 32;  // projection_dim
    uint32_t scale = 0;    // 0: the key is not written
    uint32_t mlp_width = 64;
    // When false, "mm.2" is left out and the head's output width becomes mlp_width instead of
    // hidden.
    bool mlp_second = true;
    bool use_gelu = true;
    bool pre_ln = false;
    bool post_ln = true;
    bool soft_norm = true;
    // True stores the gemma3 input projection as {hidden, d} in F16; false stores it as {d,
    // hidden} in weight_type. The choice has no effect on other heads.
    bool gemma_input_major = true;
    bool swap_ffn_names = false;
    // Position table rows as a multiple of the patch count: 0 none, 1 n, 2 2n, 3 n + 1.
    int positions = 1;
    float eps = 1e-6F;
    std::vector<float> mean = {0.48F, 0.45F, 0.41F};
    std::vector<float> stdev = {0.27F, 0.26F, 0.28F};
    uint32_t weight_type = ggml_id::kQ8_0;  // matrices whose rows are whole Q8_0 blocks
};

class ProjectorBuilder {
public:
    // Values depend on the seed and on the order of add() calls, so two builders with equal seeds
    // and equal call sequences hold the same numbers.
    explicit ProjectorBuilder(uint32_t seed) : gen_(seed) {}

    // Seeded values of uniform spread `scale` stored as `type` (Q8_0 falls back to F16 for
    // rows that are not whole blocks).
    void add(const std::string& name, std::vector<uint64_t> dims, uint32_t type, float scale, float offset = 0.0F) {
        uint64_t count = 1;
        for (uint64_t d : dims) count *= d;
        // One draw is made per element whatever the storage type, so F16 and Q8_0 builds of one
        // configuration start from the same floats. Adding or leaving out a tensor shifts the
        // values of those added after it.
        std::uniform_real_distribution<float> dist(-scale, scale);
        std::vector<float> v(count);
        for (float& x : v) x = offset + dist(gen_);
        // dims[0] is the row length, the dimension that varies fastest. A row of 48 leaves 48 % 32
        // = 16 values over, so that tensor becomes F16; a row of 32 or 64 stays Q8_0.
        if (type == ggml_id::kQ8_0 && dims[0] % 32 != 0) type = ggml_id::kF16;
        Tensor t{dims, type, {}};
        if (type == ggml_id::kF32) {
            t.bytes.resize(count * 4);
            std::memcpy(t.bytes.data(), v.data(), t.bytes.size());
        } else if (type == ggml_id::kF16) {
            t.bytes.resize(count * 2);
            for (uint64_t i = 0; i < count; ++i) {
                const uint16_t h = f32_to_f16(v[i]);
                std::memcpy(t.bytes.data() + 2 * i, &h, 2);
            }
        } else {
            // A Q8_0 block packs 32 values into 34 bytes: 32 x 32 = 1024 values take 32 * 34 =
            // 1088 bytes. The division is exact because whole-block rows were ensured above.
            t.bytes.resize(count / 32 * 34);
            if (!quantize_f32_to_q8_0(v, t.bytes)) throw std::runtime_error("q8_0");
        }
        // Adding a name a second time replaces the earlier tensor.
        tensors_[name] = std::move(t);
    }
    // Moves the map node without copying its data. `from` must exist, since an empty node has no
    // key to set. If `to` is already taken, the insert keeps the old entry and the moved tensor is
    // lost, so free the target name first.
    void rename(const std::string& from, const std::string& to) {
        auto node = tensors_.extract(from);
        node.key() = to;
        tensors_.insert(std::move(node));
    }
    // A name that is not present is ignored, so a misspelt one leaves the tensor set unchanged.
    void erase(const std::string& name) { tensors_.erase(name); }

    GgufWriter& meta() { return meta_; }

    // The whole tower and head of `c`.
    void tower(const ProjectorConfig& c) {
        // Values in one flattened patch: 3 channels of patch_size squared, 192 for a patch size of
        // 8.
        const uint64_t plen = 3ULL * c.patch_size * c.patch_size;
        const uint64_t grid = c.image_size / c.patch_size;
        const uint64_t n = grid * grid;
        const uint32_t w = c.weight_type;
        meta_.kv_string("clip.projector_type", c.type);
        meta_.kv_u32("clip.vision.image_size", c.image_size);
        meta_.kv_u32("clip.vision.patch_size", c.patch_size);
        meta_.kv_u32("clip.vision.embedding_length", c.d);
        meta_.kv_u32("clip.vision.feed_forward_length", c.ffn);
        meta_.kv_u32("clip.vision.block_count", c.blocks);
        meta_.kv_u32("clip.vision.attention.head_count", c.heads);
        meta_.kv_u32("clip.vision.projection_dim", c.hidden);
        if (c.scale != 0) meta_.kv_u32("clip.vision.projector.scale_factor", c.scale);
        meta_.kv_f32("clip.vision.attention.layer_norm_epsilon", c.eps);
        meta_.kv_bool("clip.use_gelu", c.use_gelu);
        meta_.kv_f32_array("clip.vision.image_mean", c.mean);
        meta_.kv_f32_array("clip.vision.image_std", c.stdev);
        // A uniform spread of 1.7 / sqrt(inputs) has variance 1.7 * 1.7 / 3 / inputs, about 0.96 /
        // inputs. A sum over that many inputs of unit size therefore stays near unit size, and
        // activations neither vanish nor blow up through the blocks.
        const float in_scale = 1.0F / std::sqrt(static_cast<float>(plen));
        // Dimensions run fastest first, so each of the d outputs owns a run of plen weights
        // ordered by channel, then row, then column. The reference encoder flattens its patches in
        // the same order.
        add("v.patch_embd.weight", {c.patch_size, c.patch_size, 3, c.d}, ggml_id::kF16, in_scale * 1.7F);
        add("v.patch_embd.bias", {c.d}, ggml_id::kF32, 0.1F);
        // Indexed by c.positions, which must lie in 0..3. With n = 16, the value 2 gives 32 rows
        // and 3 gives 17.
        const uint64_t rows[] = {0, n, 2 * n, n + 1};
        if (c.positions != 0) add("v.position_embd.weight", {c.d, rows[c.positions]}, ggml_id::kF32, 0.2F);
        if (c.pre_ln) {
            // The offset of 1 keeps the norm weights between 0.8 and 1.2, so the norm rescales a
            // little and does not wipe out its input.
            add("v.pre_ln.weight", {c.d}, ggml_id::kF32, 0.2F, 1.0F);
            add("v.pre_ln.bias", {c.d}, ggml_id::kF32, 0.1F);
        }
        const float dw = 1.7F / std::sqrt(static_cast<float>(c.d));
        const float fw = 1.7F / std::sqrt(static_cast<float>(c.ffn));
        for (uint32_t b = 0; b < c.blocks; ++b) {
            const std::string p = "v.blk." + std::to_string(b);
            add(p + ".ln1.weight", {c.d}, ggml_id::kF32, 0.2F, 1.0F);
            add(p + ".ln1.bias", {c.d}, ggml_id::kF32, 0.1F);
            for (const char* m : {".attn_q", ".attn_k", ".attn_v", ".attn_out"}) {
                add(p + m + ".weight", {c.d, c.d}, w, dw);
                add(p + m + ".bias", {c.d}, ggml_id::kF32, 0.05F);
            }
            add(p + ".ln2.weight", {c.d}, ggml_id::kF32, 0.2F, 1.0F);
            add(p + ".ln2.bias", {c.d}, ggml_id::kF32, 0.1F);
            // Shapes are {inputs, outputs}: ffn_up takes d values to ffn, and ffn_down takes ffn
            // back to d.
            add(p + ".ffn_up.weight", {c.d, c.ffn}, w, dw);
            add(p + ".ffn_up.bias", {c.ffn}, ggml_id::kF32, 0.05F);
            add(p + ".ffn_down.weight", {c.ffn, c.d}, w, fw);
            add(p + ".ffn_down.bias", {c.d}, ggml_id::kF32, 0.05F);
            // Exchanges the two names through a temporary one, because rename() cannot move onto a
            // name in use. No random values are drawn, so the file keeps the same numbers as the
            // unswapped build.
            if (c.swap_ffn_names) {
                rename(p + ".ffn_up.weight", "swap.w");
                rename(p + ".ffn_down.weight", p + ".ffn_up.weight");
                rename("swap.w", p + ".ffn_down.weight");
                rename(p + ".ffn_up.bias", "swap.b");
                rename(p + ".ffn_down.bias", p + ".ffn_up.bias");
                rename("swap.b", p + ".ffn_down.bias");
            }
        }
        if (c.post_ln) {
            add("v.post_ln.weight", {c.d}, ggml_id::kF32, 0.2F, 1.0F);
            add("v.post_ln.bias", {c.d}, ggml_id::kF32, 0.1F);
        }
        if (c.type == "gemma3") {
            if (c.soft_norm) add("mm.soft_emb_norm.weight", {c.d}, ggml_id::kF32, 0.2F, 1.0F);
            if (c.gemma_input_major) {
                add("mm.input_projection.weight", {c.hidden, c.d}, ggml_id::kF16, dw);
            } else {
                add("mm.input_projection.weight", {c.d, c.hidden}, w, dw);
            }
        } else if (c.type == "idefics3") {
            // The head joins s x s neighbouring patches into one row, so the matrix takes s * s *
            // d inputs: 4 * 4 * 32 = 512 for scale 4.
            const uint64_t s = c.scale == 0 ? 1 : c.scale;
            const uint64_t merged = s * s * c.d;
            add("mm.model.fc.weight", {merged, c.hidden}, w, 1.7F / std::sqrt(static_cast<float>(merged)));
            add("mm.model.fc.bias", {c.hidden}, ggml_id::kF32, 0.05F);
        } else {
            add("mm.0.weight", {c.d, c.mlp_width}, w, dw);
            add("mm.0.bias", {c.mlp_width}, ggml_id::kF32, 0.05F);
            if (c.mlp_second) {
                add("mm.2.weight", {c.mlp_width, c.hidden}, w, 1.7F / std::sqrt(static_cast<float>(c.mlp_width)));
                add("mm.2.bias", {c.hidden}, ggml_id::kF32, 0.05F);
            }
        }
    }

    // Writes the file with its tensor data; returns the path.
    std::string write(const std::string& path) {
        // Works on a copy of the metadata, so the tensor entries do not pile up in meta_ and
        // write() can be called again, for instance after erase().
        GgufWriter g = meta_;
        for (const auto& [name, t] : tensors_) g.tensor(name, t.dims, t.type);
        // The file is written once before its weights are filled in, so that the real reader can
        // work out each tensor's offset. The encoded bytes are then copied to those offsets and
        // the file is written again.
        g.write(path);
        auto model = GgufModel::open(path);
        if (!model) throw std::runtime_error(model.error().message());
        std::vector<uint8_t> bytes = g.build().bytes;
        for (const auto& [name, t] : tensors_) {
            const GgufTensorInfo* info = model->find_tensor(name);
            // The reader's size must equal the encoded size before the copy; otherwise the bytes
            // would run into the next tensor or leave part of this one unfilled.
            if (info == nullptr || info->byte_size != t.bytes.size()) throw std::runtime_error("tensor " + name);
            std::copy(t.bytes.begin(), t.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(info->abs_offset));
        }
        write_file(path, bytes);
        return path;
    }

private:
    // Holds data already encoded in `type`; dims are in file order, fastest first.
    struct Tensor {
        std::vector<uint64_t> dims;
        uint32_t type = 0;
        std::vector<uint8_t> bytes;
    };
    std::mt19937 gen_;
    GgufWriter meta_;
    // Sorted by name, so the order of tensors in the file does not depend on the order in which
    // they were added.
    std::map<std::string, Tensor> tensors_;
};

}  // namespace halvoren::testing
