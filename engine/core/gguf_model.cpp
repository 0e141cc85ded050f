// Opening models: split-set discovery from the file name, merging shards, and the
// metadata array readers that fetch skipped arrays from their own shard's file.
#include "engine/core/gguf_model.h"

#include <bit>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "engine/core/expected_try.h"
#include "platform/path_names.h"

namespace halvoren {

namespace {

// An empty string is refused, so a name with nothing between its dashes is not taken for a shard.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Expects digits only; callers run all_digits first. The limit is tested after each digit, so v is
// at most 655359 before it is refused and cannot wrap, however long the input. Leading zeros are
// harmless: "00002" gives 2.
std::optional<uint16_t> parse_u16(std::string_view s) {
    uint32_t v = 0;
    for (char c : s) {
        v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(v);
}

bool valid_utf8(const std::string& s) {
    return !check_utf8(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// The last path component, none for "", "." and ".." endings and for a path ending in "/".
std::optional<std::string> file_name_of(const std::string& path) {
    if (!path.empty() && path.back() == '/') return std::nullopt;
    std::string name = platform::file_name_of(path);
    if (name.empty()) return std::nullopt;
    return name;
}

// Pads on the left and never cuts: 7 with width 5 becomes "00007", while a number longer than the
// width stays whole.
std::string zero_padded(uint32_t v, uint64_t width) {
    std::string digits = std::to_string(v);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
}

// Skipped arrays keep the index of the shard whose file holds their elements.
void tag_shard(GgufValue& v, uint16_t shard) {
    if (auto* s = std::get_if<GgufSkippedArray>(&v.storage())) {
        s->shard_index = shard;
    } else if (auto* a = std::get_if<GgufArray>(&v.storage())) {
        // An array of values can itself hold skipped arrays at any depth, so each element is
        // visited; arrays of plain element types have nothing to tag.
        if (auto* nested = std::get_if<std::vector<GgufValue>>(&a->items))
            for (auto& e : *nested) tag_shard(e, shard);
    }
}

struct OpenedShard {
    platform::File file;
    uint64_t size = 0;
};

// Parses one file on its own. The reader lives only for this call, so the caller may close the
// file once it returns.
std::expected<GgufModel, GgufError> parse_file(const platform::File& file, uint64_t size,
                                               const GgufParseLimits& limits) {
    GgufReader reader(file, GgufReader::kDefaultBufferSize);
    return GgufModel::parse(reader, size, limits);
}

}  // namespace

// Takes the name apart from the right, so the prefix may itself contain dashes or "-of-". For
// "model-00002-of-00003.gguf" the stem has "-of-" at 11 and the dash before the index at 5, which
// gives prefix "model", index 2, count 3 and width 5. Any mismatch returns none, meaning the path
// is treated as a single file.
std::optional<SplitShardName> parse_split_shard_name(const std::string& path) {
    auto name_opt = file_name_of(path);
    if (!name_opt || !valid_utf8(*name_opt)) return std::nullopt;
    const std::string& name = *name_opt;
    if (name.size() < 5) return std::nullopt;
    std::string ext = name.substr(name.size() - 5);
    // Only this copy is lowered for the comparison, so ".GGUF" is accepted too. The unsigned char
    // cast is needed because tolower is undefined for negative values.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != ".gguf") return std::nullopt;
    std::string_view stem(name.data(), name.size() - 5);

    size_t of = stem.rfind("-of-");
    if (of == std::string_view::npos) return std::nullopt;
    std::string_view count_digits = stem.substr(of + 4);
    // The of == 0 test also protects the next search: of - 1 would wrap around and make rfind look
    // through the whole stem.
    if (!all_digits(count_digits) || of == 0) return std::nullopt;
    size_t dash = stem.rfind('-', of - 1);
    // A dash at 0 would leave the prefix empty.
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    std::string_view index_digits = stem.substr(dash + 1, of - dash - 1);
    if (!all_digits(index_digits)) return std::nullopt;

    auto index = parse_u16(index_digits);
    auto count = parse_u16(count_digits);
    // A count of 1 is not a split set, and the index is 1-based, so "-00004-of-00003" is refused.
    if (!index || !count || *count < 2 || *index < 1 || *index > *count) return std::nullopt;
    // The larger digit run becomes the width, and discover_shard_paths pads both numbers to it.
    return SplitShardName{std::string(stem.substr(0, dash)), *index, *count,
                          std::max(index_digits.size(), count_digits.size())};
}

// True only for the second and later shards. The first one gives false, like an unsplit file,
// since it stands for the whole set.
bool is_split_shard_name(const std::string& path) {
    auto s = parse_split_shard_name(path);
    return s && s->index >= 2;
}

// Any shard of a set leads to the full list in index order, so opening shard 2 still starts with
// shard 1. The names are built from the pattern alone and the disk is not consulted; a missing
// shard shows up when GgufModel::open tries to open it.
std::vector<std::string> discover_shard_paths(const std::string& path) {
    auto split = parse_split_shard_name(path);
    if (!split) return {path};
    std::filesystem::path p(path);
    std::filesystem::path dir = p.parent_path();
    std::string name = p.filename().string();
    // Taken from the name itself to keep its letter case, which matters on case-sensitive file
    // systems.
    std::string ext = name.substr(name.rfind('.') + 1);  // a split name always has ".gguf"
    std::vector<std::string> out;
    out.reserve(split->count);
    // The counter is wider than 16 bits because the count may be 65535, where a uint16_t would
    // wrap and never end the loop.
    for (uint32_t i = 1; i <= split->count; ++i) {
        std::string shard = fmt::format("{}-{}-of-{}.{}", split->prefix, zero_padded(i, split->width),
                                        zero_padded(split->count, split->width), ext);
        // Without a directory part the bare name is kept, so relative paths look as the caller
        // wrote them.
        out.push_back(dir.empty() ? shard : (dir / shard).string());
    }
    return out;
}

// Returns the last path component, or a fixed name when there is none or its bytes are not valid
// UTF-8, so the result is never empty.
std::string mmproj_file_name(const std::string& path) {
    auto name = file_name_of(path);
    if (!name || !valid_utf8(*name)) return "mmproj.gguf";
    return *name;
}

// Parses the first shard into the result, then merges the others into it in index order. Any
// failure returns at once and drops what was merged so far. Shards are opened and parsed one after
// another, so their files are not all held open together.
std::expected<GgufModel, GgufError> GgufModel::open(const std::string& path, const GgufParseLimits& limits) {
    std::vector<std::string> paths = discover_shard_paths(path);

    auto first = platform::File::open(paths[0], platform::OpenMode::ReadRegular);
    if (!first) return std::unexpected(GgufError::os_error(first.error()));
    auto first_size = first->size();
    if (!first_size) return std::unexpected(GgufError::os_error(first_size.error()));
    HV_TRY(model, parse_file(*first, *first_size, limits));
    first->close();

    // A missing split.count, or one that as_u32 does not yield, counts as 1, an unsplit model.
    uint64_t declared = 1;
    if (auto* v = model.find_metadata("split.count"))
        if (auto n = v->as_u32()) declared = *n;
    // Catches a shard whose name lost the split pattern: "m.gguf" declaring 3 finds only one path,
    // and would otherwise open with part of its tensors missing. A declared count below the number
    // of paths is accepted, and all the named paths are still opened.
    if (declared > 1 && declared > paths.size()) {
        return std::unexpected(GgufError::io_error(
            {ENOENT, fmt::format("GGUF metadata declares split.count={}, but only {} shard(s) were discovered from '{}'",
                                 declared, paths.size(), paths[0])}));
    }
    // One path means the name was not a split name, as a split set has at least two. The parsed
    // model is then already complete.
    if (paths.size() == 1) {
        model.shard_paths = {path};
        return model;
    }

    uint64_t total_size = *first_size;
    for (size_t i = 1; i < paths.size(); ++i) {
        auto file = platform::File::open(paths[i], platform::OpenMode::ReadRegular);
        if (!file) {
            return std::unexpected(GgufError::io_error(
                {file.error().code, fmt::format("failed to open GGUF shard {}/{} '{}': {}", i + 1, paths.size(),
                                                paths[i], file.error().reason())}));
        }
        auto size = file->size();
        if (!size) return std::unexpected(GgufError::os_error(size.error()));
        // The total saturates at the largest u64 instead of wrapping to a small size.
        if (__builtin_add_overflow(total_size, *size, &total_size)) total_size = UINT64_MAX;
        HV_TRY(shard, parse_file(*file, *size, limits));
        if (i > 65535) return std::unexpected(GgufError::integer_overflow("GGUF shard index exceeds u16"));
        const auto shard_index = static_cast<uint16_t>(i);
        for (auto& [key, value] : shard.metadata) {
            // The earliest shard to define a key wins, and later values are dropped silently.
            // Tensors are treated differently: a repeated name is an error.
            if (model.metadata.contains(key)) continue;
            // Tag before the move. The offset in a skipped array only makes sense in the file it
            // came from, and after the merge nothing else records which file that was.
            tag_shard(value, shard_index);
            model.metadata.emplace(key, std::move(value));
        }
        for (auto& t : shard.tensors) {
            if (model.tensor_index.contains(t.name)) return std::unexpected(GgufError::duplicate_tensor_name(t.name));
            t.shard_index = shard_index;
            // Must come before push_back: the current size is the position the tensor is about to
            // take, and t.name is still intact because t has not been moved yet.
            model.tensor_index.emplace(t.name, model.tensors.size());
            model.tensors.push_back(std::move(t));
        }
    }
    model.file_size = total_size;
    // Both totals are replaced because the parsed values describe the first shard alone.
    model.tensor_count = model.tensors.size();
    model.shard_paths = std::move(paths);
    return model;
}

// ---- metadata array readers ----

namespace {

// Reservations ahead of reading stay small: a corrupt count must end in an I/O error
// at the end of the file, not in a huge allocation.
constexpr uint64_t kMaxArrayReserve = 1 << 16;

const GgufValue* lookup(const GgufMetadata& metadata, const std::string& key) {
    auto it = metadata.find(key);
    return it == metadata.end() ? nullptr : &it->second;
}

// Opens the shard file anew, since GgufModel::open keeps no file open. The paths in shard_paths
// must therefore still be valid when an array is read later. The caller owns the returned file.
std::expected<platform::File, GgufError> open_shard_of(const GgufModel& model, const GgufSkippedArray& s) {
    // The index is checked before use; the message adds 1 to match the 1-based numbers in shard
    // names.
    if (s.shard_index >= model.shard_paths.size())
        return std::unexpected(GgufError::io_error({ENOENT, fmt::format("no shard file {} for a skipped GGUF array",
                                                                        s.shard_index + 1)}));
    auto file = platform::File::open(model.shard_paths[s.shard_index], platform::OpenMode::ReadRegular);
    if (!file) return std::unexpected(GgufError::os_error(file.error()));
    return std::move(*file);
}

}  // namespace

// An absent key or an unsuitable type gives an empty optional, not an error; errors come only from
// reading the file. The reader must be over the file that holds the array, as shard_index is not
// looked at here. The overload taking a GgufModel picks that file.
std::expected<std::optional<std::vector<float>>, GgufError> read_meta_f32_array(const GgufMetadata& metadata,
                                                                                GgufReader& reader,
                                                                                const std::string& key) {
    const GgufValue* v = lookup(metadata, key);
    if (!v) return std::nullopt;
    if (const auto* a = v->as_array()) {
        // An empty array is accepted before its element type is looked at, so it gives an empty
        // vector and not none.
        if (a->size() == 0) return std::vector<float>{};
        if (const auto* f = a->as<float>()) return *f;
        // Doubles are narrowed to float and may lose precision.
        if (const auto* d = a->as<double>()) return std::vector<float>(d->begin(), d->end());
        return std::nullopt;
    }
    const auto* s = v->as_skipped_array();
    if (!s || s->element_type != GgufValueType::F32) return std::nullopt;
    // The offset is that of the first element, so the loop reads the values directly, with no
    // header in between. This moves the caller's reader.
    reader.seek_to(s->offset);
    std::vector<float> out;
    out.reserve(std::min(s->count, kMaxArrayReserve));
    for (uint64_t i = 0; i < s->count; ++i) {
        HV_TRY(bits, reader.read_u32());
        // The four bytes are taken as the float's bit pattern; a plain cast would convert the
        // integer's value: 0x3F800000 must become 1.0.
        out.push_back(std::bit_cast<float>(bits));
    }
    return out;
}

// Follows the same rules as the float reader: none for an absent key or another type, an empty
// vector for an empty array, errors only from the file.
std::expected<std::optional<std::vector<std::string>>, GgufError> read_meta_string_array(
    const GgufMetadata& metadata, GgufReader& reader, const std::string& key) {
    const GgufValue* v = lookup(metadata, key);
    if (!v) return std::nullopt;
    if (const auto* a = v->as_array()) {
        if (a->size() == 0) return std::vector<std::string>{};
        if (const auto* s = a->as<std::string>()) return *s;
        return std::nullopt;
    }
    const auto* s = v->as_skipped_array();
    if (!s || s->element_type != GgufValueType::String) return std::nullopt;
    reader.seek_to(s->offset);
    std::vector<std::string> out;
    out.reserve(std::min(s->count, kMaxArrayReserve));
    for (uint64_t i = 0; i < s->count; ++i) {
        // Each string is read with its own bound, so a corrupt length is not taken at face value.
        // One failing string discards those already read.
        HV_TRY(text, read_gguf_string_bounded(reader, 16'777'216));
        out.push_back(std::move(text));
    }
    return out;
}

namespace {

// Inline arrays are read from the metadata as parsed; skipped ones from their shard.
template <class Read>
auto read_meta_array_of_model(const GgufModel& model, const std::string& key, GgufValueType element, Read read)
    -> decltype(read(model.metadata, std::declval<GgufReader&>(), key)) {
    // s points into model.metadata, so the model must stay unchanged until the read is done.
    const GgufValue* v = model.find_metadata(key);
    const auto* s = v ? v->as_skipped_array() : nullptr;
    // The element type must be the one that read itself tests for. On a mismatch read then returns
    // none before it touches the reader, which has no open file behind it here; only a matching
    // skipped array goes on to open its shard.
    if (!s || s->element_type != element) {
        platform::File no_file;  // inline arrays need no file
        GgufReader none_needed(no_file);
        return read(model.metadata, none_needed, key);
    }
    HV_TRY(file, open_shard_of(model, *s));
    // Declared after the file, so the reader is destroyed before the file it reads from.
    GgufReader reader(file);
    return read(model.metadata, reader, key);
}

}  // namespace

std::expected<std::optional<std::vector<float>>, GgufError> read_meta_f32_array(const GgufModel& model,
                                                                                const std::string& key) {
    // The lambda is needed because read_meta_f32_array is overloaded, and its bare name could not
    // be passed as a template argument. Its three arguments select the overload that takes a
    // reader, so this does not call itself.
    return read_meta_array_of_model(model, key, GgufValueType::F32,
                                    [](const GgufMetadata& meta, GgufReader& r, const std::string& k) {
                                        return read_meta_f32_array(meta, r, k);
                                    });
}

std::expected<std::optional<std::vector<std::string>>, GgufError> read_meta_string_array(const GgufModel& model,
                                                                                        const std::string& key) {
    return read_meta_array_of_model(model, key, GgufValueType::String,
                                    [](const GgufMetadata& meta, GgufReader& r, const std::string& k) {
                                        return read_meta_string_array(meta, r, k);
                                    });
}

}  // namespace halvoren
