/*
 * Loads a GGUF model and runs its forward passes, streaming layer weights through a ring of slots
 * while the hidden rows are computed. load_model checks sizes, plans the placement, builds the
 * engine, streamer and KV cache, and then fills in the runtime's remaining members. A pass embeds
 * token ids into rows, walks the layers over them and, on request, turns the last row into logits,
 * on the host or through a GPU finish step. The passes share cached_tokens_ and kv_: each cuts
 * them at its start position, and token ids are recorded once it has succeeded.
 */
#include "engine/runtime/model/model_runtime.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/compute/kernels/dequantize.h"
#include "engine/compute/kernels/vec_dot.h"
#include "engine/compute/tensors/tensor_ops.h"
#include "engine/core/model_size_check.h"
#include "engine/io_streamer/gguf_file_reader.h"
#include "engine/runtime/decoding/json_mode_guard.h"
#include "engine/runtime/hub/hardware_profile.h"
#include "engine/runtime/hub/local_models.h"
#include "engine/runtime/hub/model_file_facts.h"
#include "engine/runtime/model/model_load_plan.h"
#include "engine/runtime/model/model_name.h"
#include "platform/unicode.h"

namespace halvoren {

namespace {

RuntimeError compute_error(const ComputeError& e) { return RuntimeError::compute(e.message()); }
RuntimeError stream_error(const StreamError& e) { return RuntimeError::stream(e.message()); }

}  // namespace

// A runtime fresh from here cannot run a pass yet: load_model sets the layer order, vocabulary
// size, scratch, hidden row and logits buffer afterwards.
ModelRuntime::ModelRuntime(std::shared_ptr<GgufModel> model, std::shared_ptr<ModelLayout> layout,
                           GlobalTensors globals, Tokenizer tokenizer, Prefetcher streamer, KvCache kv,
                           std::unique_ptr<ComputeEngine> engine)
    : model_(std::move(model)),
      layout_(std::move(layout)),
      globals_(std::move(globals)),
      tokenizer_(std::move(tokenizer)),
      streamer_(std::move(streamer)),
      kv_(std::move(kv)),
      engine_(std::move(engine)) {}

ModelRuntime::~ModelRuntime() {
    // A moved-from runtime has no prefetcher core left to stop.
    if (model_) streamer_.shutdown();
}

GenerationCounters ModelRuntime::generation_counters() const {
    GenerationCounters counters;
    counters.bytes_read = streamer_.stats().nvme_bytes_read;
    if (moe_store_) {
        const uint64_t loaded = moe_store_->bytes_loaded();
        // The expert store reads outside the prefetcher, so its bytes are added here, and the sum
        // stops at UINT64_MAX instead of wrapping to a small count.
        counters.bytes_read = counters.bytes_read > UINT64_MAX - loaded ? UINT64_MAX : counters.bytes_read + loaded;
        counters.moe_hits = moe_store_->hits();
        counters.moe_misses = moe_store_->misses();
    }
    return counters;
}

// Drops what the caches hold from position on, because the coming pass writes those positions
// again. With 10 tokens in both, position 6 shortens both to 6; at position 10 or later nothing
// changes.
void ModelRuntime::cut_cache_at(uint64_t position) {
    if (position < cached_tokens_.size()) {
        cached_tokens_.resize(position);
        if (position < kv_.len()) kv_.set_len(position);
    }
}

// Appending happens at the exact end alone, so cached_tokens_ stays a gap-free list of the ids at
// positions 0, 1, 2 and so on. With 6 entries, a pass that started at 8 leaves the list as it was.
void ModelRuntime::record(std::span<const uint32_t> tokens, uint64_t start) {
    if (start == cached_tokens_.size()) cached_tokens_.insert(cached_tokens_.end(), tokens.begin(), tokens.end());
}

// Brings the KV length back to the recorded tokens after a failed pass, whose rows past that point
// may come from some layers and not from others.
void ModelRuntime::clamp_kv_to_cached() {
    kv_.set_len(std::min<uint64_t>(kv_.len(), cached_tokens_.size()));
}

void ModelRuntime::truncate_cache(uint64_t len) {
    if (len < cached_tokens_.size()) cached_tokens_.resize(len);
    clamp_kv_to_cached();
}

void ModelRuntime::clear_prefix_cache() {
    for (ModelRuntime* rt = this; rt != nullptr; rt = rt->draft_.get()) rt->truncate_cache(0);
}

std::expected<void, RuntimeError> ModelRuntime::embed_tokens(std::span<const uint32_t> tokens,
                                                             std::span<float> out) const {
    const uint64_t dim = hidden_dim();
    if (out.size() != tokens.size() * dim) {
        return std::unexpected(RuntimeError::invalid_config("hidden_batch length must be a positive multiple of hidden_dim"));
    }
    const bool gemma = is_gemma_arch(layout_->meta.architecture);
    // Gemma models expect embeddings multiplied by the square root of the width: at width 2304
    // each value is scaled by 48.
    const float scale = std::sqrt(static_cast<float>(dim));
    for (size_t i = 0; i < tokens.size(); ++i) {
        // Out-of-vocabulary ids would read past the embedding table.
        const uint64_t id = tokens[i] < n_vocab_ ? tokens[i] : 0;
        const std::span<float> row = out.subspan(i * dim, dim);
        if (auto done = dequantize_embedding_row(globals_.token_embd, dim, globals_.token_embd_type, id, row); !done) {
            return std::unexpected(compute_error(done.error()));
        }
        if (gemma) {
            for (float& v : row) v *= scale;
        }
    }
    return {};
}

// Runs the layers over n rows, requesting layer j + 1 before layer j computes so that the read
// overlaps the work. On the host path the rows are overwritten in place and end up holding the
// last layer's output; on the GPU-resident path that output stays on the device until gpu_finish
// fetches it. An error can leave the pass half done, which is why the callers clamp the cache.
std::expected<void, RuntimeError> ModelRuntime::walk_layers(std::span<float> rows, uint64_t start, uint64_t n) {
    if (layer_order_.empty()) return {};
    if (auto f = streamer_.fetch_layer(layer_order_.front()); !f) return std::unexpected(stream_error(f.error()));
    const bool resident = gpu_resident();
    if (resident) {
        // The device holds the rows from here to the finish; no hidden state crosses the bus
        // between layers.
        if (engine_->cuda() == nullptr) {
            return std::unexpected(
                compute_error(ComputeError::invalid_config("GPU-resident forward requires active CUDA accelerator")));
        }
        if (auto b = engine_->cuda()->gpu_begin_forward(rows, n, hidden_dim()); !b) {
            return std::unexpected(compute_error(b.error()));
        }
    }
    for (size_t j = 0; j < layer_order_.size(); ++j) {
        auto staged = streamer_.acquire_layer(layer_order_[j]);
        if (!staged) return std::unexpected(stream_error(staged.error()));
        if (j + 1 < layer_order_.size()) {
            if (auto f = streamer_.fetch_layer(layer_order_[j + 1]); !f) return std::unexpected(stream_error(f.error()));
        }
        const LayerWeights weights = LayerWeights::of(*staged);
        auto computed = resident ? forward_layer_gpu_resident(*engine_, *model_, layout_->meta, weights, start, n)
                        : n == 1 ? forward_layer(*engine_, *model_, layout_->meta, weights, start, rows, kv_,
                                                 experts_.get(), *scratch_)
                                 : forward_layer_batch(*engine_, *model_, layout_->meta, weights, start, n, rows, kv_,
                                                       experts_.get(), *scratch_);
        // The first resident_layer_count_ layers stay staged for the next pass, and the others
        // give up their slots to layers further on. With 6 resident layers of 32, the first 6 in
        // the order are kept.
        const bool keep = j < resident_layer_count_;
        auto released = streamer_.release_layer(std::move(*staged), keep);
        // Looked at after the release, so a failed computation still hands its slot back to the
        // ring.
        if (!computed) return std::unexpected(compute_error(computed.error()));
        if (!released) return std::unexpected(stream_error(released.error()));
    }
    return {};
}

// Ends a pass that walk_layers left on the device. With want_logits the output head goes along and
// the logits land in logits_; without it, n_rows hidden rows come back in hidden_out. No soft cap
// is passed on, since decide_gpu_resident keeps models that declare one off this path.
std::expected<void, RuntimeError> ModelRuntime::gpu_finish(uint64_t n_rows, std::span<float> hidden_out,
                                                           bool want_logits) {
    const WeightView norm{globals_.output_norm, output_norm_len_, globals_.output_norm_type};
    // A model without an output tensor of its own reuses the embedding table as its output matrix,
    // so the type must be picked from the same side as the bytes.
    const bool own = globals_.output.has_value();
    const std::span<const uint8_t> table = own ? std::span<const uint8_t>(*globals_.output) : globals_.token_embd;
    const GgmlType type = own ? globals_.output_type : globals_.token_embd_type;
    auto row_bytes = row_byte_size(type, hidden_dim());
    if (!row_bytes) return std::unexpected(compute_error(row_bytes.error()));
    // The view ends after n_vocab_ rows, which can be fewer than the table has. F32 rows of width
    // 4096 take 16384 bytes, so 32000 tokens use the first 524288000 bytes.
    const MatrixView output{table.first(std::min<uint64_t>(table.size(), *row_bytes * n_vocab_)), n_vocab_,
                            hidden_dim(), type};
    const GpuLmHead head{norm, output, logits_, norm_eps_};
    auto done = engine_->gpu_finish_forward(n_rows, hidden_dim(), hidden_out, want_logits ? &head : nullptr);
    if (!done) return std::unexpected(compute_error(done.error()));
    return {};
}

std::expected<void, RuntimeError> ModelRuntime::final_logits() { return logits_of(hidden_, logits_); }

// Applies the output norm, the output matrix and a declared final soft cap to one or more rows.
// out needs n_vocab_ floats for each row: final_logits passes one row, forward_all_logits the
// whole batch.
std::expected<void, RuntimeError> ModelRuntime::logits_of(std::span<const float> rows, std::span<float> out) {
    const WeightView norm{globals_.output_norm, output_norm_len_, globals_.output_norm_type};
    const bool own = globals_.output.has_value();
    const std::span<const uint8_t> table = own ? std::span<const uint8_t>(*globals_.output) : globals_.token_embd;
    const GgmlType type = own ? globals_.output_type : globals_.token_embd_type;
    // Only the reconciled vocabulary's rows: the logits never cover ids the tokenizer lacks.
    auto row_bytes = row_byte_size(type, hidden_dim());
    if (!row_bytes) return std::unexpected(compute_error(row_bytes.error()));
    const OutputProjection output{table.first(std::min<uint64_t>(table.size(), *row_bytes * n_vocab_)), type, n_vocab_};
    auto done = compute_logits_rows(*engine_, rows, hidden_dim(), norm, output, norm_eps_,
                                    layout_->meta.final_logit_softcapping, *scratch_, out);
    if (!done) return std::unexpected(compute_error(done.error()));
    return {};
}

// hidden_ serves as a one-row batch, so it is both the input and the result of the pass. Without
// want_logits, logits_ keeps the values of an earlier pass.
std::expected<void, RuntimeError> ModelRuntime::forward_token(uint32_t token, uint64_t position, bool want_logits) {
    cut_cache_at(position);
    const uint32_t one[1] = {token};
    auto pass = [&]() -> std::expected<void, RuntimeError> {
        if (auto e = embed_tokens(one, hidden_); !e) return e;
        if (auto w = walk_layers(hidden_, position, 1); !w) return w;
        if (gpu_resident()) return gpu_finish(1, hidden_, want_logits);
        if (want_logits) return final_logits();
        return {};
    }();
    if (!pass) {
        clamp_kv_to_cached();
        return pass;
    }
    record(one, position);
    return {};
}

// Takes rows that are already embedded, so it has no ids to record. A caller that knows them
// records them after success; until then the KV cache can be longer than cached_tokens_.
std::expected<void, RuntimeError> ModelRuntime::prefill_hidden_batch(std::span<float> hidden_batch, uint64_t start,
                                                                     bool want_logits) {
    const uint64_t dim = hidden_dim();
    if (hidden_batch.empty() || dim == 0 || hidden_batch.size() % dim != 0) {
        return std::unexpected(RuntimeError::invalid_config("hidden_batch length must be a positive multiple of hidden_dim"));
    }
    const uint64_t n = hidden_batch.size() / dim;
    cut_cache_at(start);
    auto pass = [&]() -> std::expected<void, RuntimeError> {
        if (auto w = walk_layers(hidden_batch, start, n); !w) return w;
        if (gpu_resident()) {
            // With logits only the last row comes back; without them the whole batch does.
            if (want_logits) return gpu_finish(n, hidden_, true);
            if (auto f = gpu_finish(n, hidden_batch, false); !f) return f;
            // The last row is kept in hidden_ on either path, where final_logits and embed_text
            // look for it: in a batch of 3 rows of width 4 that is floats 8 to 11.
            std::copy_n(hidden_batch.end() - static_cast<std::ptrdiff_t>(dim), dim, hidden_.begin());
            return {};
        }
        std::copy_n(hidden_batch.end() - static_cast<std::ptrdiff_t>(dim), dim, hidden_.begin());
        if (want_logits) return final_logits();
        return {};
    }();
    if (!pass) clamp_kv_to_cached();
    return pass;
}

std::expected<void, RuntimeError> ModelRuntime::prefill_hidden_rows(std::span<float> hidden_batch,
                                                                    std::span<const uint32_t> ids, uint64_t start,
                                                                    bool want_logits) {
    if (ids.size() * hidden_dim() != hidden_batch.size()) {
        return std::unexpected(RuntimeError::invalid_config("hidden_batch length must be a positive multiple of hidden_dim"));
    }
    if (auto p = prefill_hidden_batch(hidden_batch, start, want_logits); !p) return p;
    record(ids, start);
    return {};
}

std::expected<void, RuntimeError> ModelRuntime::forward_tokens(std::span<const uint32_t> tokens, uint64_t start,
                                                               bool want_logits) {
    // An empty span leaves the caches uncut. A single token goes through forward_token, which
    // reuses hidden_ instead of allocating a batch and does its own recording.
    if (tokens.empty()) return {};
    if (tokens.size() == 1) return forward_token(tokens[0], start, want_logits);
    std::vector<float> batch(tokens.size() * hidden_dim(), 0.0f);
    if (auto e = embed_tokens(tokens, batch); !e) return e;
    if (auto p = prefill_hidden_batch(batch, start, want_logits); !p) return p;
    record(tokens, start);
    return {};
}

// Returns one vector of n_vocab_ logits per token. The flat buffer and the per-token copies exist
// side by side until the return: 512 tokens with 32000 ids take 65536000 bytes in each.
std::expected<std::vector<std::vector<float>>, RuntimeError> ModelRuntime::forward_all_logits(
    std::span<const uint32_t> tokens, uint64_t start) {
    std::vector<std::vector<float>> all;
    if (tokens.empty()) return all;
    const uint64_t dim = hidden_dim();
    std::vector<float> batch(tokens.size() * dim, 0.0f);
    if (auto e = embed_tokens(tokens, batch); !e) return std::unexpected(std::move(e.error()));
    // Logits are not asked for here: on the GPU-resident path that would bring back the last row
    // alone, while logits_of needs the whole batch.
    if (auto p = prefill_hidden_batch(batch, start, false); !p) return std::unexpected(std::move(p.error()));
    record(tokens, start);
    // All rows through the output matrix in one pass.
    std::vector<float> flat(tokens.size() * n_vocab_, 0.0f);
    if (auto l = logits_of(batch, flat); !l) return std::unexpected(std::move(l.error()));
    all.reserve(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
        const auto first = flat.begin() + static_cast<std::ptrdiff_t>(i * n_vocab_);
        all.emplace_back(first, first + static_cast<std::ptrdiff_t>(n_vocab_));
    }
    std::copy(all.back().begin(), all.back().end(), logits_.begin());
    return all;
}

// Builds a unit-length vector from the hidden state of the last token that fits. The text runs as
// a fresh sequence from position 0, which needs empty caches, so calling this gives up a cached
// conversation.
std::expected<TextEmbedding, RuntimeError> ModelRuntime::embed_text(std::string_view text) {
    std::vector<uint32_t> tokens = tokenizer_.encode(text, kBosDefault);
    // At least one token must run, otherwise forward_tokens would return at once and hidden_ would
    // still hold an earlier pass's row.
    if (tokens.empty()) tokens.push_back(tokenizer_.bos_id().value_or(0));
    clear_prefix_cache();
    // Every way out leaves the caches empty, so no generation reuses these positions.
    struct ClearOnExit {
        ModelRuntime& rt;
        ~ClearOnExit() { rt.clear_prefix_cache(); }
    } clear_on_exit{*this};
    // Tokens past the context length are dropped without an error; embedding.tokens reports how
    // many were used.
    const uint64_t n = std::min<uint64_t>(tokens.size(), context_len());
    if (auto f = forward_tokens(std::span<const uint32_t>(tokens).first(n), 0, false); !f) {
        return std::unexpected(std::move(f.error()));
    }
    const uint64_t dim = hidden_dim();
    std::vector<float>& weight = scratch_->weight_scratch;
    if (weight.size() < std::max(dim, output_norm_len_)) weight.resize(std::max(dim, output_norm_len_), 0.0f);
    const std::span<float> norm = std::span<float>(weight).first(output_norm_len_);
    if (auto d = dequantize_row(globals_.output_norm, globals_.output_norm_type, norm); !d) {
        return std::unexpected(compute_error(d.error()));
    }
    // The loop below indexes both spans up to dim, and the norm's length comes from the tensor
    // itself, not from the declared width.
    if (hidden_.size() != dim || norm.size() != dim || dim == 0) {
        const uint64_t actual = hidden_.size() != dim ? hidden_.size() : norm.size();
        return std::unexpected(compute_error(ComputeError::dimension_mismatch("rms_norm", hidden_.size(), actual)));
    }
    // Root-mean-square norm, then scaling to length 1. For a hidden row of 3 and 4 with norm
    // weights of 1, the sum of squares is 25 and the mean 12.5, so scale is about 0.283; the
    // values become 0.849 and 1.131, and dividing by their length 1.414 gives 0.6 and 0.8. A
    // positive norm_eps_ keeps the root above zero for an all-zero row.
    const float s = dot_f32(hidden_, hidden_);
    const float scale = 1.0f / std::sqrt(s / static_cast<float>(dim) + norm_eps_);
    TextEmbedding embedding;
    embedding.values.assign(dim, 0.0f);
    for (uint64_t i = 0; i < dim; ++i) embedding.values[i] = (hidden_[i] * scale) * norm[i];
    float sum = 0.0f;
    for (float v : embedding.values) sum += v * v;
    const float length = std::sqrt(sum);
    // A zero vector has no direction, and 0 times an infinite inv would be NaN, so lengths up to
    // 1e-12 are left unscaled.
    if (length > 1e-12f) {
        const float inv = 1.0f / length;
        for (float& v : embedding.values) v *= inv;
    }
    embedding.tokens = n;
    return embedding;
}

// The second name can be empty, because the stem is taken without the halvoren-model fallback.
std::pair<std::string, std::string> ModelRuntime::match_names() const { return {name_, model_path_stem(path_)}; }

std::vector<uint32_t> collect_layer_indices(const std::vector<LayerTensors>& layers) {
    std::vector<uint32_t> order;
    order.reserve(layers.size());
    for (const LayerTensors& layer : layers) order.push_back(layer.layer_index);
    return order;
}

namespace {

std::string display_name(const ModelArchMeta& meta, const std::string& path) {
    // The declared name is kept as written; only a blank one falls back to the file stem.
    if (meta.name && !platform::trim_white_space(*meta.name).empty()) return *meta.name;
    return model_name_from_path(path);
}

// The layer bytes one decode step reads (routed experts by their used share); it sizes the
// default thread count.
uint64_t weight_bytes_per_token(const ModelLayout& layout) {
    const uint64_t experts = layout.meta.expert_count.value_or(0);
    const uint64_t used = layout.meta.expert_used_count.value_or(0);
    uint64_t bytes = 0;
    for (const LayerTensors& layer : layout.layers) {
        bytes += layer.dense_bytes;
        // Dividing first keeps the product from growing past expert_bytes, and min guards against
        // a used count above the expert count: 8000 bytes in 8 experts with 2 used add 2000.
        if (experts > 0) bytes += layer.expert_bytes / experts * std::min(used, experts);
    }
    return bytes;
}

GgmlType lm_head_type(const GlobalTensors& globals) {
    return globals.output ? globals.output_type : globals.token_embd_type;
}

}  // namespace

// The first call scans the vocabulary and stores the answer for later calls. It reads n_vocab_, so
// it belongs after loading.
bool ModelRuntime::json_mode_possible() const {
    if (!json_mode_possible_) json_mode_possible_ = vocabulary_opens_json_object(tokenizer_, n_vocab_);
    return *json_mode_possible_;
}

// The order carries dependencies. The shape and size checks precede the allocations they bound,
// the engine precedes the plan, and the globals precede the tokenizer, whose synthetic fallback
// needs the row count. The GPU decision needs both the engine and the globals, and the draft load
// takes over the resolved context length. A failed step returns early, and the locals release what
// was built so far.
std::expected<ModelRuntime, RuntimeError> load_model(const std::string& path, const ModelLoadOptions& options) {
    auto opened = GgufModel::open(path);
    if (!opened) return std::unexpected(RuntimeError::core(opened.error()));
    auto model = std::make_shared<GgufModel>(std::move(*opened));
    auto layout = std::make_shared<ModelLayout>(ModelLayout::from_gguf(*model));
    auto shape = derive_model_shape(*layout);
    if (!shape) return std::unexpected(shape.error());
    // Scratch, KV rows and the tensors read whole are sized from these claims: each is held
    // against the tensors and the file before anything is allocated.
    if (auto mismatch = find_model_size_mismatch(*model, *layout))
        return std::unexpected(RuntimeError::invalid_config(mismatch->message()));
    if (auto overclaim = find_resident_tensor_overclaim(*model))
        return std::unexpected(RuntimeError::invalid_config(overclaim->message()));
    const uint64_t max_seq_len = resolve_max_seq_len(layout->meta.context_length, options.context_len);

    // The engine is built before planning (it cannot fail): without a CUDA backend nothing
    // can run from VRAM, so the plan is then made for RAM and storage only.
    ComputeConfig compute_config;
    compute_config.threads = options.compute_threads;
    compute_config.weight_bytes_per_token = weight_bytes_per_token(*layout);
    compute_config.min_parallel_work = 32'768;
    compute_config.min_gpu_work = options.gpu_min_elements;
    compute_config.use_gpu = options.use_gpu;
    auto engine = std::make_unique<ComputeEngine>(compute_config);
    const bool has_cuda = engine->cuda() != nullptr;

    HardwareProfile hardware = probe_hardware();
    PlacementRequest request;
    request.vram_budget_bytes = has_cuda ? options.vram_budget_bytes : std::optional<uint64_t>(0);
    request.ram_budget_bytes = options.ram_budget_bytes;
    // max_seq_len is already capped by a 32-bit context or the 4096 default, so the cast loses
    // nothing.
    request.context_len = static_cast<uint32_t>(std::min<uint64_t>(max_seq_len, UINT32_MAX));
    request.vram_reserve_fraction = options.vram_reserve_fraction;
    request.ram_reserve_fraction = options.ram_reserve_fraction;
    request.ring_slots = options.plan_ring_slots;
    KvPlan planned = plan_with_kv_precision(placement_facts_from_layout(*layout), hardware, request, options.profile,
                                            options.kv_precision);

    // The file set is the one GgufModel::open found; the reader, the prefetcher and the expert
    // store all read it.
    auto reader = GgufFileReader::open_paths(model->shard_paths, ReadAccess::Random);
    if (!reader) return std::unexpected(stream_error(reader.error()));
    auto globals = load_global_tensors(*model, *reader, shape->hidden_dim);
    if (!globals) return std::unexpected(globals.error());

    auto tokenizer = Tokenizer::from_gguf(path, *model);
    if (!tokenizer) {
        // Synthetic benchmark models carry no vocabulary: byte tokens over the embedding rows.
        if (options.warn_missing_tokenizer) {
            fmt::print(stderr, "warning: {}; using a synthetic vocabulary of {} tokens\n",
                       tokenizer.error().message(), globals->vocab_size);
        }
        tokenizer = Tokenizer::synthetic(static_cast<size_t>(globals->vocab_size));
        if (!tokenizer) return std::unexpected(tokenizer.error());
    }
    uint64_t n_vocab = globals->vocab_size;
    if (tokenizer->vocab_size() != n_vocab) {
        // The smaller side wins: ids past it exist in only one of the two tables.
        fmt::print(stderr, "warning: tokenizer has {} tokens but the model's vocabulary has {}; using {}\n",
                   tokenizer->vocab_size(), n_vocab, std::min<uint64_t>(n_vocab, tokenizer->vocab_size()));
        // An embedding table of 32064 rows with a 32000-token tokenizer gives 32000, which later
        // bounds embed_tokens, logits_ and the output matrix.
        n_vocab = std::min<uint64_t>(n_vocab, tokenizer->vocab_size());
    }

    std::vector<uint32_t> layer_order = collect_layer_indices(layout->layers);
    const uint64_t layer_count = layer_order.size();
    // Judged by the bytes of expert tensors, not by the declared expert count; one layer that has
    // them is enough.
    const bool moe = std::ranges::any_of(layout->layers, [](const LayerTensors& l) { return l.expert_bytes > 0; });
    const StreamingLayout streaming = plan_streaming(options, planned.plan, layer_count, layout->max_layer_bytes);
    StreamerConfig streamer_config;
    streamer_config.ring_slots = static_cast<size_t>(std::max<uint64_t>(1, streaming.ring_slots));
    streamer_config.io_workers = static_cast<size_t>(streaming.io_threads);
    streamer_config.evict_os_cache = streaming.trim_working_set;
    // The expert store reads routed experts on demand; staging them too would read them twice.
    if (moe) streamer_config.read_scope = ReadScope::SkipExperts;
    auto streamer = Prefetcher::create(*model, layout->layers, streamer_config);
    if (!streamer) return std::unexpected(stream_error(streamer.error()));

    std::unique_ptr<MoeExpertStore> moe_store;
    if (moe) {
        // The option wins, then a nonzero budget from the plan, then the store's default. An
        // explicit 0 in the option is passed on as 0, since value_or replaces nothing but an
        // absent value.
        const uint64_t budget = options.moe_cache_budget_bytes.value_or(
            planned.plan.moe_cache_budget_bytes != 0 ? planned.plan.moe_cache_budget_bytes
                                                     : MoeExpertStore::kDefaultBudget);
        auto store = MoeExpertStore::open(model, layout, budget);
        if (!store) return std::unexpected(stream_error(store.error()));
        moe_store = std::make_unique<MoeExpertStore>(std::move(*store));
    }

    GpuResidentFacts gpu_facts;
    gpu_facts.has_cuda = has_cuda;
    gpu_facts.moe = moe;
    gpu_facts.gemma_arch = is_gemma_arch(layout->meta.architecture);
    gpu_facts.softcap = layout->meta.attn_logit_softcapping || layout->meta.final_logit_softcapping;
    gpu_facts.head_dim = shape->head_dim;
    gpu_facts.lm_head_type = lm_head_type(*globals);
    // Both callbacks run inside this call, so their references to locals stay valid. The
    // allocation can use cuda() unchecked because the no-cuda test comes before it. The status
    // words are string literals, so the view outlives this function.
    const std::string_view gpu_status = decide_gpu_resident(
        gpu_facts, [&] { return !find_gpu_ineligible_layer(layout->layers, *model, *engine).has_value(); },
        [&] {
            return engine->cuda()->alloc_gpu_kv_cache(layer_count, shape->n_kv_heads, shape->head_dim, max_seq_len);
        });

    KvPrecision precision = planned.precision;
    // A width of 128 keeps Q8; 80 leaves a remainder of 16 and falls back to F16. The test covers
    // a requested Q8 as well as one chosen by the re-plan.
    if (precision == KvPrecision::Q8 && shape->head_dim % 32 != 0) {
        // Q8 rows are blocks of 32 values; a narrower head would make every load fail.
        fmt::print(stderr, "warning: KV precision q8 needs a head width that is a multiple of 32 (this model: {}); "
                           "using f16\n",
                   shape->head_dim);
        precision = KvPrecision::F16;
    }
    auto kv = KvCache::create(layer_count, shape->n_kv_heads, shape->head_dim, max_seq_len, precision);
    if (!kv) return std::unexpected(compute_error(kv.error()));

    // From here on the locals model, layout and engine are empty, so the code below reaches them
    // through runtime.
    ModelRuntime runtime(std::move(model), std::move(layout), std::move(*globals), std::move(*tokenizer),
                         std::move(*streamer), std::move(*kv), std::move(engine));
    if (moe_store) {
        runtime.moe_store_ = std::move(moe_store);
        // Built after the store has moved into the runtime, from the heap object behind the
        // pointer, whose address stays the same when the runtime itself is moved.
        runtime.experts_ = std::make_unique<MoeStoreExperts>(*runtime.moe_store_);
    }
    runtime.scratch_ = std::make_unique<ForwardScratch>(ForwardScratch::create(runtime.layout_->meta));
    runtime.layer_order_ = std::move(layer_order);
    runtime.resident_layer_count_ = streaming.keep_layers_warm ? layer_count : streaming.resident_layer_count;
    // Every layer that stays staged is requested here, all at once, and the load waits for
    // them: the I/O threads read them back to back, so the first pass costs a pass and not
    // a read of the whole model. A failed read leaves its slot empty, so the pass that
    // needs the layer reads it again and reports the error itself.
    std::vector<bool> requested(runtime.resident_layer_count_, false);
    for (uint64_t j = 0; j < runtime.resident_layer_count_; ++j) {
        auto f = runtime.streamer_.fetch_layer(runtime.layer_order_[j]);
        // A layer that failed to queue or found no free slot is skipped below and left to the pass
        // that needs it.
        requested[j] = f && f->kind != FetchOutcome::Kind::NoFreeSlot;
    }
    // A second loop, because waiting inside the first would hold back each request until the
    // previous layer had arrived.
    for (uint64_t j = 0; j < runtime.resident_layer_count_; ++j) {
        if (!requested[j]) continue;
        if (auto staged = runtime.streamer_.acquire_layer(runtime.layer_order_[j])) {
            (void)runtime.streamer_.release_layer(std::move(*staged), true);
        }
    }
    runtime.status_ = gpu_status;
    runtime.hardware_ = std::move(hardware);
    runtime.plan_ = std::move(planned.plan);
    runtime.n_vocab_ = n_vocab;
    runtime.hidden_.assign(runtime.globals_.embedding_length, 0.0f);
    runtime.logits_.assign(n_vocab, 0.0f);
    runtime.cached_tokens_.reserve(max_seq_len);
    runtime.norm_eps_ = runtime.layout_->meta.layer_norm_rms_epsilon.value_or(1e-5f);
    // The element count is kept so that gpu_finish, logits_of and embed_text describe the norm by
    // its real length.
    if (const GgufTensorInfo* norm = runtime.model_->find_tensor("output_norm.weight")) {
        runtime.output_norm_len_ = norm->element_count();
    }
    runtime.profile_ = options.profile;
    runtime.path_ = path;
    runtime.name_ = display_name(runtime.layout_->meta, path);

    // A projector that is missing or cannot be opened only means no images for this model.
    // One whose output does not fit the model could never take an image: asked for by
    // name it fails the load with the reason; found beside the model it is left out.
    const std::optional<std::string> mmproj = options.mmproj_path ? options.mmproj_path : find_mmproj_for_model(path);
    if (mmproj) {
        if (auto vision = VisionProjector::open(*mmproj)) {
            const uint64_t hidden = runtime.globals_.embedding_length;
            if (vision->projection_dim == hidden) runtime.vision_ = std::move(*vision);
            else if (options.mmproj_path) return std::unexpected(projector_width_mismatch(vision->projection_dim, hidden));
        }
    }

    runtime.draft_tokens_ = clamp_draft_tokens(options.draft_tokens);
    if (options.draft_path) {
        // The recursion is one level deep, as draft_load_options clears draft_path. The main
        // context length acts as a request here, which resolve_max_seq_len lowers to the draft
        // model's own context if that is shorter. A draft that cannot load fails the main load
        // too.
        auto draft = load_model(*options.draft_path, draft_load_options(options, max_seq_len));
        if (!draft) return std::unexpected(std::move(draft.error()));
        runtime.draft_ = std::make_unique<ModelRuntime>(std::move(*draft));
    }
    // Moving runtime into the result empties the local's model_, so its destructor does not shut
    // down the streamer that now belongs to the result.
    return runtime;
}

}  // namespace halvoren
