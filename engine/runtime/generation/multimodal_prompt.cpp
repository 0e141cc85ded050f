/*
 * Builds one sequence of hidden rows from text and images and prefills it into the runtime. The
 * rendered prompt is split at its image markers, and text pieces and encoded images are then taken
 * in turn, so their order alone decides which image lands where. Each position has a row and an
 * id, kept in step through splicing, trimming and prefill. All encoding and embedding is done
 * before the cache is cleared.
 */
#include "engine/runtime/generation/multimodal_prompt.h"

#include <algorithm>
#include <vector>

#include "engine/runtime/chat/chat_template.h"
#include "engine/runtime/vision/image_input.h"

namespace halvoren {
namespace {

constexpr std::string_view kNoProjector =
    "active model has no vision projector (mmproj.gguf) loaded; switch to a Vision model (e.g. SmolVLM "
    "256M/500M or Gemma 3 4B Vision) in Model Hub";

// The hidden rows and the id of each position, text and image alike.
struct Sequence {
    // Holds hidden_dim floats for each entry of ids. Whatever adds or drops positions must change
    // both vectors by the same count, or rows and ids shift apart.
    std::vector<float> hidden;
    std::vector<uint32_t> ids;
};

std::expected<void, RuntimeError> append_text(const ModelRuntime& runtime, std::string_view piece, uint8_t bos,
                                              Sequence& seq) {
    const std::vector<uint32_t> tokens = runtime.tokenizer().encode(piece, bos);
    if (tokens.empty()) return {};
    const uint64_t dim = runtime.hidden_dim();
    const size_t at = seq.hidden.size();
    // The rows are made first so that embed_tokens can write straight into the new tail. If it
    // fails, hidden is already longer than ids, so the caller must give up the sequence, as
    // prefill_multimodal_prompt does.
    seq.hidden.resize(at + tokens.size() * dim, 0.0F);
    if (auto e = runtime.embed_tokens(tokens, std::span<float>(seq.hidden).subspan(at)); !e) return e;
    seq.ids.insert(seq.ids.end(), tokens.begin(), tokens.end());
    return {};
}

// N markers give N + 1 pieces, empty ones included, so piece i is the text before image i even
// when two markers touch. The pieces are views into the given text, which must outlive them.
std::vector<std::string_view> split_on_marker(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const size_t at = text.find(kImageMarker);
        if (at == std::string_view::npos) break;
        pieces.push_back(text.substr(0, at));
        text.remove_prefix(at + kImageMarker.size());
    }
    pieces.push_back(text);
    return pieces;
}

}  // namespace

bool has_images(std::span<const ChatMessage> messages) {
    return std::any_of(messages.begin(), messages.end(), [](const ChatMessage& m) { return !m.images.empty(); });
}

std::string strip_image_markers(std::string_view text) {
    std::string out(text);
    // Again from the start: removing one marker can join the halves of another.
    for (size_t at = out.find(kImageMarker); at != std::string::npos; at = out.find(kImageMarker)) {
        out.erase(at, kImageMarker.size());
    }
    return out;
}

std::expected<DecodeStart, RuntimeError> prefill_multimodal_prompt(ModelRuntime& runtime,
                                                                  std::span<const ChatMessage> messages,
                                                                  const GenerationOptions& options) {
    if (!runtime.vision()) return std::unexpected(RuntimeError::http(std::string(kNoProjector)));
    const auto start = MonotonicClock::now();
    const GenerationCounters before = runtime.generation_counters();

    std::vector<ChatMessage> cleaned(messages.begin(), messages.end());
    // A marker left in a message would add a piece and shift later images against their text. The
    // work is done on a copy, as the messages belong to the caller.
    for (ChatMessage& m : cleaned) m.content = strip_image_markers(m.content);
    const MultimodalPrompt prompt =
        render_multimodal_prompt(runtime.tokenizer(), runtime.layout().meta.architecture, cleaned);

    const uint64_t dim = runtime.hidden_dim();
    std::vector<ImageEmbeddings> images;
    images.reserve(prompt.images.size());
    for (const std::string& text : prompt.images) {
        auto image = decode_image_input(text);
        if (!image) return std::unexpected(std::move(image.error()));
        auto rows = runtime.vision()->encode_image(runtime.engine(), *image, dim);
        if (!rows) return std::unexpected(std::move(rows.error()));
        // A wrong row length would misplace every row spliced in after this image, since positions
        // are found by multiplying with dim.
        if (rows->values.size() != rows->token_count * dim) {
            return std::unexpected(RuntimeError::invalid_config("image embeddings do not match the hidden size"));
        }
        images.push_back(std::move(*rows));
    }

    const std::vector<std::string_view> pieces = split_on_marker(prompt.text);
    Sequence seq;
    size_t next_piece = 0;
    auto take_piece = [&]() -> std::expected<void, RuntimeError> {
        // Only the first piece may get a BOS; the later ones continue the same sequence. The index
        // is read here before the next line advances it.
        const uint8_t bos = next_piece == 0 ? options.add_bos : 0;
        return append_text(runtime, pieces[next_piece++], bos, seq);
    };
    for (size_t i = 0; i < images.size(); ++i) {
        if (next_piece < pieces.size()) {
            if (auto e = take_piece(); !e) return std::unexpected(std::move(e.error()));
        }
        seq.hidden.insert(seq.hidden.end(), images[i].values.begin(), images[i].values.end());
        // All positions of one image share an id: 4294967295 for the first image, 4294967294 for
        // the second.
        seq.ids.insert(seq.ids.end(), images[i].token_count, 0xFFFFFFFFU - static_cast<uint32_t>(i));
        // Swapping with an empty vector releases the memory, which clear() would keep, so copied
        // images are not held twice.
        std::vector<float>().swap(images[i].values);
    }
    // Takes the text after the last image, or the whole text when there are no images.
    while (next_piece < pieces.size()) {
        if (auto e = take_piece(); !e) return std::unexpected(std::move(e.error()));
    }
    if (seq.ids.empty()) return std::unexpected(RuntimeError::invalid_config("multimodal prompt produced zero tokens"));

    // The oldest positions go; no room is kept for the answer on this road.
    const uint64_t ctx = runtime.context_len();
    if (seq.ids.size() > ctx) {
        // With 5000 positions and a context of 4096, the first 904 ids and 904 * dim floats are
        // removed. The cut may fall inside an image.
        const uint64_t drop = seq.ids.size() - ctx;
        seq.ids.erase(seq.ids.begin(), seq.ids.begin() + static_cast<std::ptrdiff_t>(drop));
        seq.hidden.erase(seq.hidden.begin(), seq.hidden.begin() + static_cast<std::ptrdiff_t>(drop * dim));
    }
    const uint64_t n = seq.ids.size();

    runtime.clear_prefix_cache();
    const auto prefill_start = MonotonicClock::now();
    for (uint64_t offset = 0; offset < n; offset += kMultimodalPrefillChunk) {
        const uint64_t count = std::min<uint64_t>(kMultimodalPrefillChunk, n - offset);
        const std::span<float> rows = std::span<float>(seq.hidden).subspan(offset * dim, count * dim);
        const std::span<const uint32_t> ids = std::span<const uint32_t>(seq.ids).subspan(offset, count);
        if (auto p = runtime.prefill_hidden_rows(rows, ids, offset, offset + count == n); !p) {
            return std::unexpected(std::move(p.error()));
        }
    }

    DecodeStart handover;
    handover.prefill_time = duration_between(prefill_start, MonotonicClock::now());
    const uint64_t vocab = runtime.n_vocab();
    handover.history.reserve(n);
    for (uint32_t id : seq.ids) {
        // Placeholder ids lie above the vocabulary and stay out of the history. It can therefore
        // be shorter than the cache: 10 text tokens and 256 image rows give a history of 10 but a
        // start position of 266, which is why n is used below.
        if (id < vocab) handover.history.push_back(id);
    }
    handover.start_position = n;
    handover.reused_prefix = 0;
    handover.generation_start = start;
    handover.before = before;
    return handover;
}

}  // namespace halvoren
