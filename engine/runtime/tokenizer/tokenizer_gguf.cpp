// Tokenizer::from_gguf: the "tokenizer.*" keys of a model file into a TokenizerSource.
#include "engine/runtime/tokenizer/tokenizer.h"

#include "engine/core/gguf_reader.h"
#include "platform/file.h"

#include <fmt/core.h>

#include <cstdio>

namespace halvoren {

namespace {

constexpr size_t kMetadataBufferSize = 8192;

// Token types: an in-memory array of u8/i8/u32/i32, or a skipped u32/i32 array read from
// the file. Anything else gives no types (every token then counts as normal).
std::expected<std::vector<uint32_t>, RuntimeError> read_token_types(const GgufModel& model, const platform::File& file,
                                                                   GgufReader& reader) {
    // Stays empty when the key is absent, when a skipped array has an element type other than u32
    // or i32, or when the value is no array at all; none of these is an error.
    std::vector<uint32_t> types;
    const GgufValue* value = model.find_metadata("tokenizer.ggml.token_type");
    if (value == nullptr) return types;
    if (const GgufArray* array = value->as_array()) {
        // Copies the array if `items` is not null and reports whether it did, so the `||` chain
        // below stops at the first element type that matches. An empty array of a matching type
        // also counts as a match. The step through int32_t sign-extends narrow signed values: an
        // i8 of 3 stays 3, an i8 of -1 becomes 0xFFFFFFFF.
        auto copy = [&](const auto* items) {
            if (items == nullptr) return false;
            types.reserve(items->size());
            for (auto v : *items) types.push_back(static_cast<uint32_t>(static_cast<int32_t>(v)));
            return true;
        };
        if (copy(array->as<uint8_t>()) || copy(array->as<int8_t>()) || copy(array->as<uint32_t>()) ||
            copy(array->as<int32_t>())) {
            return types;
        }
        return std::vector<uint32_t>{};
    }
    const GgufSkippedArray* skipped = value->as_skipped_array();
    if (skipped == nullptr ||
        (skipped->element_type != GgufValueType::U32 && skipped->element_type != GgufValueType::I32)) {
        return types;
    }
    // The count comes from the file: make sure the bytes exist before allocating for them.
    auto file_size = file.size();
    if (!file_size) return std::unexpected(RuntimeError::io(file_size.error()));
    // The order of the two tests matters. Once the count is at most a quarter of the file size,
    // `count * 4` cannot overflow and the subtraction cannot wrap. With a 100-byte file and 20
    // entries, 20 <= 25 passes and the offset may then be at most 100 - 80 = 20.
    if (skipped->count > *file_size / 4 || skipped->offset > *file_size - skipped->count * 4) {
        return std::unexpected(RuntimeError::core(GgufError::io_error(GgufIoError::unexpected_eof(file.path()))));
    }
    std::vector<unsigned char> bytes(static_cast<size_t>(skipped->count) * 4);
    reader.seek_to(skipped->offset);
    if (auto read = reader.read_exact(bytes.data(), bytes.size()); !read) {
        return std::unexpected(RuntimeError::core(read.error()));
    }
    types.resize(static_cast<size_t>(skipped->count));
    for (size_t i = 0; i < types.size(); ++i) {
        const unsigned char* b = &bytes[i * 4];
        // Assembles each value from little-endian bytes, so the result does not depend on the
        // host's byte order: 03 00 00 00 gives 3.
        types[i] = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    }
    return types;
}

}  // namespace

std::expected<Tokenizer, RuntimeError> Tokenizer::from_gguf(const std::string& path, const GgufModel& model) {
    const std::string& file_path = model.shard_paths.empty() ? path : model.shard_paths.front();
    auto file = platform::File::open(file_path, platform::OpenMode::ReadRegular);
    if (!file) return std::unexpected(RuntimeError::io(file.error()));
    GgufReader reader(*file, kMetadataBufferSize);

    TokenizerSource s;
    auto tokens = read_meta_string_array(model.metadata, reader, "tokenizer.ggml.tokens");
    if (!tokens) return std::unexpected(RuntimeError::core(tokens.error()));
    // The reader's result has two layers: the outer one fails on a read error, the inner one is
    // empty when the key is absent. Only the token list is required; absent scores or merges just
    // leave their vectors empty.
    if (!*tokens) {
        return std::unexpected(RuntimeError::tokenizer("missing `tokenizer.ggml.tokens` metadata array in GGUF"));
    }
    s.tokens = std::move(**tokens);

    auto scores = read_meta_f32_array(model.metadata, reader, "tokenizer.ggml.scores");
    if (!scores) return std::unexpected(RuntimeError::core(scores.error()));
    if (*scores) s.scores = std::move(**scores);

    auto types = read_token_types(model, *file, reader);
    if (!types) return std::unexpected(types.error());
    s.token_types = std::move(*types);

    auto merges = read_meta_string_array(model.metadata, reader, "tokenizer.ggml.merges");
    if (!merges) return std::unexpected(RuntimeError::core(merges.error()));
    if (*merges) s.merges = std::move(**merges);

    const std::string* kind = model.find_string("tokenizer.ggml.model");
    // Merge rules alone are enough to select the byte-level encoder, whatever the model name says,
    // so this has to follow the reading of the merges. With neither a listed name nor merges, the
    // score-based encoder is used.
    s.byte_level = (kind != nullptr && (*kind == "gpt2" || *kind == "bpe")) || !s.merges.empty();

    s.bos_id = model.find_u32("tokenizer.ggml.bos_token_id");
    s.eos_id = model.find_u32("tokenizer.ggml.eos_token_id");
    s.eot_id = model.find_u32("tokenizer.ggml.eot_token_id");
    s.unknown_id = model.find_u32("tokenizer.ggml.unknown_token_id");
    // An explicit key wins, even when it is false. The default depends on `byte_level` and
    // `bos_id`, so both must be set before this line: a score-based vocabulary with a BOS id gets
    // BOS added, a byte-level one does not.
    s.add_bos = model.find_bool("tokenizer.ggml.add_bos_token").value_or(!s.byte_level && s.bos_id.has_value());
    s.add_space_prefix = model.find_bool("tokenizer.ggml.add_space_prefix").value_or(!s.byte_level);
    if (const std::string* tmpl = model.find_string("tokenizer.chat_template")) s.chat_template = *tmpl;
    // Only byte-level vocabularies are cut by a pre-tokenizer; the score-based encoder has
    // its word marks instead, so a name there changes nothing.
    if (const std::string* pre = model.find_string("tokenizer.ggml.pre"); pre != nullptr && s.byte_level) {
        if (auto known = pre_tokenizer_from_name(*pre)) {
            s.pre_tokenizer = *known;
        } else {
            // An unrecognised name is not a failure: `pre_tokenizer` keeps its initial
            // `fixed_table` value and loading goes on.
            fmt::print(stderr, "warning: unknown pre-tokenizer \"{}\" in `tokenizer.ggml.pre`; using the fixed piece rules\n",
                       *pre);
        }
    }
    // A token array that is present but empty passes the check above and is rejected here, with
    // the error `create` gives for an empty vocabulary.
    return create(std::move(s));
}

}  // namespace halvoren
