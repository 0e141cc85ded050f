// ModelRuntime: one loaded model ready for inference on the CPU: the opened GGUF model, its
// layout, the global tensors, the tokenizer, the layer prefetcher, the KV cache, the compute
// engine and the per-forward state (hidden row, logits, which tokens the cache holds).
//
// A runtime is used by one thread at a time; the caller serialises access. Token ids at or
// beyond the vocabulary never index the embedding or the logits (they embed as id 0). A pass
// that fails leaves the KV length at min(kv_len, cached tokens), so no later pass attends to
// positions whose keys and values were only partly written.
//
// Routed experts of a mixture-of-experts model come from an expert store with its own byte
// budget; the prefetcher then stages only the layers' other tensors.
//
// A draft model for speculative decoding is a second, complete runtime owned by this one;
// a draft never has a draft of its own. The GPU-resident decision is made at load and only
// reported: without a CUDA backend every pass runs on the CPU.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/compute/compute_engine.h"
#include "engine/compute/executor/layer_executor.h"
#include "engine/compute/tensors/kv_cache.h"
#include "engine/core/gguf_model.h"
#include "engine/core/model_layout.h"
#include "engine/io_streamer/moe_expert_store.h"
#include "engine/io_streamer/prefetcher.h"
#include "engine/runtime/decoding/decode_loop.h"
#include "engine/runtime/error/runtime_error.h"
#include "engine/runtime/hub/hardware_profile.h"
#include "engine/runtime/hub/placement_plan.h"
#include "engine/runtime/loader/model_globals.h"
#include "engine/runtime/model/model_load_options.h"
#include "engine/runtime/tokenizer/tokenizer.h"
#include "engine/runtime/vision/vision_projector.h"

namespace halvoren {

// A text's embedding: the unit-length RMS-normalised final hidden state of its last token.
struct TextEmbedding {
    std::vector<float> values;  // hidden_dim values
    uint64_t tokens = 0;        // tokens embedded (a long text is cut to the context)
};

class ModelRuntime {
public:
    ModelRuntime(ModelRuntime&&) noexcept = default;
    ModelRuntime& operator=(ModelRuntime&&) noexcept = default;
    ModelRuntime(const ModelRuntime&) = delete;
    ModelRuntime& operator=(const ModelRuntime&) = delete;
    ~ModelRuntime();

    // One token at `position`: cuts the cache there, runs every layer, leaves the final
    // hidden state in hidden() and, when asked, the logits in logits(); records the token
    // when it continues the cached prefix.
    [[nodiscard]] std::expected<void, RuntimeError> forward_token(uint32_t token, uint64_t position, bool want_logits);
    // A run of tokens from `start` in one batch per layer; logits are the last token's.
    [[nodiscard]] std::expected<void, RuntimeError> forward_tokens(std::span<const uint32_t> tokens, uint64_t start,
                                                                   bool want_logits);
    // A run of tokens from `start` with the logits of every position, in order; logits()
    // holds the last.
    [[nodiscard]] std::expected<std::vector<std::vector<float>>, RuntimeError> forward_all_logits(
        std::span<const uint32_t> tokens, uint64_t start);
    // Row i = the input embedding of tokens[i]; `out` holds tokens.size() × hidden_dim().
    [[nodiscard]] std::expected<void, RuntimeError> embed_tokens(std::span<const uint32_t> tokens,
                                                                 std::span<float> out) const;
    // Rows of input hidden states at consecutive positions from `start`, changed in place.
    [[nodiscard]] std::expected<void, RuntimeError> prefill_hidden_batch(std::span<float> hidden_batch, uint64_t start,
                                                                         bool want_logits);
    // prefill_hidden_batch, then `ids` (one per row) recorded as the cached tokens of those
    // positions when they continue the cached run; image rows carry placeholder ids.
    [[nodiscard]] std::expected<void, RuntimeError> prefill_hidden_rows(std::span<float> hidden_batch,
                                                                        std::span<const uint32_t> ids, uint64_t start,
                                                                        bool want_logits);

    // Runs the text from position 0 with an empty prefix cache (this runtime's and its
    // drafts') before and after, so no generation reuses its positions.
    [[nodiscard]] std::expected<TextEmbedding, RuntimeError> embed_text(std::string_view text);

    // Keeps the first `len` cached tokens (and KV positions); 0 clears the cache.
    void truncate_cache(uint64_t len);
    // Empties the prefix cache of this runtime and of every draft along its chain.
    void clear_prefix_cache();

    [[nodiscard]] std::span<const float> logits() const { return logits_; }
    [[nodiscard]] std::span<const float> hidden() const { return hidden_; }
    [[nodiscard]] uint64_t context_len() const { return kv_.max_seq_len(); }
    [[nodiscard]] uint64_t kv_len() const { return kv_.len(); }
    [[nodiscard]] uint64_t hidden_dim() const { return globals_.embedding_length; }
    [[nodiscard]] uint64_t n_vocab() const { return n_vocab_; }
    // The token embedding also serves as the output projection.
    [[nodiscard]] bool tied_embeddings() const { return globals_.tied_embeddings; }
    [[nodiscard]] const Tokenizer& tokenizer() const { return tokenizer_; }
    [[nodiscard]] const std::vector<uint32_t>& cached_tokens() const { return cached_tokens_; }
    [[nodiscard]] const ModelLayout& layout() const { return *layout_; }
    [[nodiscard]] const GgufModel& model() const { return *model_; }
    [[nodiscard]] const std::string& model_path() const { return path_; }
    [[nodiscard]] const std::string& model_name() const { return name_; }
    [[nodiscard]] KvPrecision kv_precision() const { return kv_.precision(); }
    [[nodiscard]] const ComputeEngine& engine() const { return *engine_; }
    // The GPU-resident decision's status word ("no-cuda" without a CUDA backend).
    [[nodiscard]] std::string_view status() const { return status_; }
    [[nodiscard]] bool gpu_resident() const { return status_ == "active"; }
    // The model's name and its file stem (empty when the path has none), by which a request
    // naming a model recognises this one.
    [[nodiscard]] std::pair<std::string, std::string> match_names() const;
    [[nodiscard]] const std::vector<uint32_t>& layer_order() const { return layer_order_; }
    [[nodiscard]] uint64_t resident_layer_count() const { return resident_layer_count_; }
    [[nodiscard]] bool keep_layers_warm() const { return resident_layer_count_ >= layer_order_.size(); }
    [[nodiscard]] const HardwareProfile& hardware() const { return hardware_; }
    [[nodiscard]] const PlacementPlan& plan() const { return plan_; }
    [[nodiscard]] ModelRuntime* draft() { return draft_.get(); }
    [[nodiscard]] const ModelRuntime* draft() const { return draft_.get(); }
    [[nodiscard]] uint64_t draft_tokens() const { return draft_tokens_; }
    // The paired vision projector; none when no projector was found or it failed to open.
    [[nodiscard]] const std::optional<VisionProjector>& vision() const { return vision_; }
    [[nodiscard]] GenerationCounters generation_counters() const;
    // Every layer stays staged after its first read (no streaming from storage per pass).
    [[nodiscard]] bool all_layers_resident() const { return keep_layers_warm(); }
    [[nodiscard]] uint64_t kv_bytes() const { return kv_.k_bytes().size() + kv_.v_bytes().size(); }
    [[nodiscard]] RuntimeProfile profile() const { return profile_; }
    // The strategy of the placement plan the load was made from.
    [[nodiscard]] PlacementStrategy strategy() const { return plan_.strategy; }
    [[nodiscard]] PrefetchStats prefetch_stats() const { return streamer_.stats(); }
    // Whether JSON mode can produce an answer on this vocabulary (vocabulary_opens_json_object),
    // found on first use and kept.
    [[nodiscard]] bool json_mode_possible() const;

private:
    friend std::expected<ModelRuntime, RuntimeError> load_model(const std::string& path,
                                                                const ModelLoadOptions& options);
    ModelRuntime(std::shared_ptr<GgufModel> model, std::shared_ptr<ModelLayout> layout, GlobalTensors globals,
                 Tokenizer tokenizer, Prefetcher streamer, KvCache kv, std::unique_ptr<ComputeEngine> engine);

    void cut_cache_at(uint64_t position);
    void record(std::span<const uint32_t> tokens, uint64_t start);
    // Keeps the invariant after a failed pass.
    void clamp_kv_to_cached();
    [[nodiscard]] std::expected<void, RuntimeError> walk_layers(std::span<float> rows, uint64_t start, uint64_t n);
    [[nodiscard]] std::expected<void, RuntimeError> final_logits();
    // The end of a GPU-resident pass: the rows (all of them, or the last one when hidden_out
    // holds one row) back into hidden_out, and the last row's logits when asked.
    [[nodiscard]] std::expected<void, RuntimeError> gpu_finish(uint64_t n_rows, std::span<float> hidden_out,
                                                               bool want_logits);
    // Logits of consecutive hidden rows (one or more), row j's at j × vocabulary in `out`.
    [[nodiscard]] std::expected<void, RuntimeError> logits_of(std::span<const float> rows, std::span<float> out);

    std::shared_ptr<GgufModel> model_;
    std::shared_ptr<ModelLayout> layout_;
    GlobalTensors globals_;
    Tokenizer tokenizer_;
    Prefetcher streamer_;
    KvCache kv_;
    std::unique_ptr<ComputeEngine> engine_;
    std::unique_ptr<ForwardScratch> scratch_;
    std::unique_ptr<MoeExpertStore> moe_store_;  // none for dense models
    std::unique_ptr<MoeStoreExperts> experts_;
    std::unique_ptr<ModelRuntime> draft_;
    std::optional<VisionProjector> vision_;
    HardwareProfile hardware_;
    PlacementPlan plan_;
    std::vector<uint32_t> layer_order_;
    std::vector<uint32_t> cached_tokens_;
    std::vector<float> hidden_;
    std::vector<float> logits_;
    std::string path_;
    std::string name_;
    std::string_view status_ = "no-cuda";
    uint64_t n_vocab_ = 0;
    uint64_t resident_layer_count_ = 0;
    uint64_t draft_tokens_ = 5;
    float norm_eps_ = 1e-5f;
    uint64_t output_norm_len_ = 0;  // elements of the output norm, looked up once at load
    mutable std::optional<bool> json_mode_possible_;  // filled by json_mode_possible()
    RuntimeProfile profile_ = RuntimeProfile::Balanced;
};

// The layer number of each layout layer, in layout order.
[[nodiscard]] std::vector<uint32_t> collect_layer_indices(const std::vector<LayerTensors>& layers);

// Opens the model, checks its shape, plans placement (with the Balanced KV re-plan), reads
// the global tensors and the tokenizer (a synthetic vocabulary when it cannot be read),
// starts the layer prefetcher and the expert store, makes the GPU-resident decision, sizes
// the KV cache, and loads the draft when one is named. The layers that stay resident are
// requested from the prefetcher at the end, all at once, and the load waits for their reads.
[[nodiscard]] std::expected<ModelRuntime, RuntimeError> load_model(const std::string& path,
                                                                   const ModelLoadOptions& options);

}  // namespace halvoren
