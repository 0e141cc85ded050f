// A synthetic transformer built in memory for the executor tests: a tensor table, one
// staged byte buffer per layer with its placements, in-memory expert payloads, and an
// independent double-precision reference forward pass over the same (dequantised) weights.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/compute/executor/layer_executor.h"
#include "engine/core/gguf_model.h"
#include "engine/core/model_layout.h"
#include "engine/io_streamer/moe_expert_store.h"

namespace halvoren::testing {

struct SynthSpec {
    std::string arch = "llama";
    uint32_t layers = 1;
    uint32_t embd = 128;
    uint32_t heads = 4;
    uint32_t kv_heads = 2;
    uint32_t ffn = 96;
    uint32_t vocab = 40;
    GgmlType weight_type = GgmlType::F32;
    bool biases = false;
    bool qk_norm = false;
    bool post_norms = false;
    uint32_t experts = 0;  // 0: dense
    uint32_t experts_used = 2;
    bool shared_expert = false;
    bool shared_gate = false;
    std::optional<float> attn_softcap;
    std::optional<float> final_softcap;
    std::optional<uint32_t> sliding_window;
    std::optional<uint32_t> sliding_window_pattern;
    uint64_t seed = 1;
};

class SynthModel {
public:
    explicit SynthModel(const SynthSpec& spec);

    const SynthSpec spec;
    GgufModel model;
    ModelArchMeta meta;

    [[nodiscard]] LayerWeights layer(uint32_t i) const;
    [[nodiscard]] const std::vector<float>& values(const std::string& name) const { return values_.at(name); }
    [[nodiscard]] bool has(const std::string& name) const { return values_.count(name) != 0; }
    [[nodiscard]] WeightView output_norm() const;
    [[nodiscard]] OutputProjection output() const;
    [[nodiscard]] std::vector<float> embedding(uint32_t token) const;
    // Replaces one staged tensor's bytes in place (for error cases).
    void drop_tensor(uint32_t layer, const std::string& suffix);

    ExpertSource& experts() { return experts_; }

private:
    class Experts final : public ExpertSource {
    public:
        std::map<std::pair<uint32_t, uint32_t>, ExpertPayload> payloads;
        std::map<std::pair<uint32_t, uint32_t>, bool> seen;
        std::expected<Fetch, ComputeError> get(uint32_t layer, uint32_t expert) override;
    };

    size_t add_tensor(const std::string& name, std::vector<uint64_t> dims, GgmlType type, std::vector<float> v,
                      std::vector<uint8_t>* buffer, std::vector<TensorPlacement>* placements);
    std::vector<uint8_t> bytes_of(const std::string& name) const { return bytes_.at(name); }

    std::map<std::string, std::vector<float>> values_;
    std::map<std::string, std::vector<uint8_t>> bytes_;
    std::vector<std::vector<uint8_t>> layer_bytes_;
    std::vector<std::vector<TensorPlacement>> placements_;
    Experts experts_;
    std::mt19937_64 rng_;
};

// The reference transformer: double precision, written from the model's definition alone.
class ReferenceTransformer {
public:
    explicit ReferenceTransformer(const SynthModel& m) : m_(m), k_(m.spec.layers), v_(m.spec.layers) {}
    // Runs every layer for one position and returns the hidden state after the last layer.
    std::vector<double> forward(std::vector<double> hidden, uint64_t position);
    std::vector<double> logits(const std::vector<double>& hidden) const;

private:
    const SynthModel& m_;
    std::vector<std::vector<std::vector<double>>> k_, v_;  // [layer][position][kv width]
};

// max |a − b| / max |b|.
double relative_error(const std::vector<float>& a, const std::vector<double>& b);

}  // namespace halvoren::testing
