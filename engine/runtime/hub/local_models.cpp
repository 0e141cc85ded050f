/*
 * Lists the GGUF models on disk and pairs each with its vision projector. The scan walks the
 * models folder and then the working folder, drops projectors, later shards and files already
 * seen, and fills one record per remaining file. Readable model facts supply name, architecture
 * and placement; otherwise the record is built from the file name and shard sizes. Fit advice is
 * computed last in either case, because it depends on the final size.
 */
#include "engine/runtime/hub/local_models.h"

#include <algorithm>

#include "engine/core/saturating.h"
#include "engine/runtime/hub/fit_badge.h"
#include "engine/runtime/hub/hub_text.h"
#include "engine/runtime/hub/model_catalog.h"
#include "engine/runtime/hub/model_file_facts.h"
#include "engine/runtime/hub/models_dir.h"
#include "engine/runtime/hub/placement_plan.h"
#include "platform/directory.h"
#include "platform/file.h"

namespace halvoren {

bool is_mmproj_file_name(std::string_view file_name) {
    const std::string lower = hub::ascii_lower(file_name);
    return lower.starts_with("mmproj") || lower.find("-mmproj") != std::string::npos ||
           lower.find("_mmproj") != std::string::npos;
}

std::optional<std::string> find_mmproj_for_model(const std::string& model_path) {
    auto folder = hub::parent_path(model_path);
    const std::string file_name = hub::file_name_of(model_path);
    // A model name that is not UTF-8 gets no projector, as the steps below match on its text.
    if (!folder || file_name.empty() || !hub::is_valid_utf8(file_name)) return std::nullopt;

    // The catalog pairing comes first because it is exact. If that projector is not on disk, the
    // search goes on among the folder's files.
    if (const CatalogEntry* entry = find_catalog_by_filename(file_name); entry && entry->mmproj_filename) {
        std::string candidate = hub::join_path(*folder, *entry->mmproj_filename);
        if (platform::is_regular_file(candidate)) return candidate;
    }

    auto names = platform::list_directory(*folder);
    if (!names) return std::nullopt;
    std::vector<std::string> candidates;
    for (const auto& name : *names) {
        if (!hub::is_valid_utf8(name) || !hub::ends_with_ignore_ascii_case(name, ".gguf") || !is_mmproj_file_name(name))
            continue;
        if (!platform::is_regular_file(hub::join_path(*folder, name))) continue;
        candidates.push_back(name);
    }
    if (candidates.empty()) return std::nullopt;

    const std::string key = hub::ascii_lower(file_name);
    static constexpr std::string_view hints[] = {"gemma-3-4b",    "gemma-3-12b",   "gemma-3-27b",
                                                 "smolvlm2-500m", "smolvlm-256m",  "smolvlm-500m",
                                                 "qwen2.5-vl-3b", "qwen2.5-vl-7b", "llava"};
    // The same hint has to appear in both names, which keeps a projector for one model size from
    // being paired with another. "gemma-3-4b-it-Q8_0.gguf" takes "mmproj-gemma-3-4b.gguf" but not
    // "mmproj-gemma-3-12b.gguf" by this rule.
    for (auto hint : hints) {
        if (key.find(hint) == std::string::npos) continue;
        for (const auto& c : candidates)
            if (hub::ascii_lower(c).find(hint) != std::string::npos) return hub::join_path(*folder, c);
    }
    // A lone projector may have a name that tells nothing, such as "mmproj-f16.gguf". It is
    // accepted only if the model's own name suggests vision: "my-vlm.gguf" gets it,
    // "qwen3-4b.gguf" does not.
    if (candidates.size() == 1) {
        static constexpr std::string_view vision_words[] = {"vlm", "-vl-", "llava", "gemma-3-4b", "gemma-3-12b",
                                                            "gemma-3-27b"};
        for (auto w : vision_words)
            if (key.find(w) != std::string::npos) return hub::join_path(*folder, candidates.front());
    }
    return std::nullopt;
}

namespace {

bool has_gguf_extension(std::string_view file_name) {
    auto ext = hub::extension_of(file_name);
    return ext && hub::is_valid_utf8(*ext) && hub::equals_ignore_ascii_case(*ext, "gguf");
}

}  // namespace

std::vector<LocalModel> scan_local_models(const HardwareProfile& hardware) {
    const std::string models = models_dir();
    // Used for the managed test below, which needs both sides in canonical form; the listing
    // itself keeps the path as given.
    const std::string root = platform::canonical_path(models).value_or(models);

    std::vector<std::string> folders{models};
    if (auto cwd = platform::current_directory(); cwd && !hub::same_path_components(*cwd, models))
        folders.push_back(*cwd);

    // One request serves the whole scan, so each model's strategy label is worked out under the
    // same settings.
    PlacementRequest request;
    request.vram_reserve_fraction = 0.15;
    request.ram_reserve_fraction = 0.2;
    request.ring_slots = 2;
    request.kv_bytes_per_element = 2;

    std::vector<LocalModel> out;
    std::vector<std::string> seen;
    for (const auto& folder : folders) {
        auto names = platform::list_directory(folder);
        // An unreadable or missing folder is passed over, and the other one is still scanned.
        if (!names) continue;
        for (const auto& entry : *names) {
            const std::string path = hub::join_path(folder, entry);
            auto status = platform::file_status(path);
            if (!status || status->kind != platform::FileKind::Regular) continue;
            if (!has_gguf_extension(entry)) continue;
            const std::string filename = hub::is_valid_utf8(entry) ? entry : "model.gguf";
            // A split model is listed once, through its first shard. The shard test gets the real
            // path, not the replacement name.
            if (is_mmproj_file_name(filename) || is_later_split_shard(path)) continue;

            // The same file reached twice (working folder = models folder, links) is listed once.
            const std::string canonical = platform::canonical_path(path).value_or(path);
            if (std::find(seen.begin(), seen.end(), canonical) != seen.end()) continue;
            // Recorded before the facts are read, so a second link to a file rejected below is
            // skipped without reading it again.
            seen.push_back(canonical);

            LocalModel m;
            m.filename = filename;
            m.path = hub::to_lossy_utf8(path);
            // A link in the models folder to a file outside it is listed but not managed.
            m.managed = hub::path_starts_with(canonical, root);
            m.size_bytes = status->size;
            // Takes the path as found on disk; the lossy copy in m.path may name no existing file.
            if (auto mmproj = find_mmproj_for_model(path)) {
                m.has_vision = true;
                m.mmproj_size_bytes = platform::file_size(*mmproj).value_or(0);
                m.mmproj_path = hub::to_lossy_utf8(*mmproj);
            }
            if (const CatalogEntry* e = find_catalog_by_filename(filename)) m.catalog_id = e->id;

            if (auto facts = read_model_file_facts(path)) {
                if (hub::equals_ignore_ascii_case(facts->architecture, "clip")) continue;  // a projector by another name
                // Replaces the size of this one file, and must come before recommend_profile and
                // language_badge, which take the size.
                if (facts->total_size) m.size_bytes = *facts->total_size;
                m.shard_count = std::max<uint64_t>(facts->shard_count, 1);
                const PlacementPlan plan = plan_placement(facts->placement, hardware, request);
                m.name = facts->model_name && !hub::trim_white_space(*facts->model_name).empty() ? *facts->model_name
                                                                                                : filename;
                m.architecture = facts->architecture;
                m.layers = facts->placement.layers.size();
                // A single layer with expert bytes is enough to mark the model as a mixture of
                // experts.
                m.is_moe = std::any_of(facts->placement.layers.begin(), facts->placement.layers.end(),
                                       [](const auto& l) { return l.expert_bytes != 0; });
                m.strategy = placement_strategy_label(plan.strategy);
                m.recommended_profile = recommend_profile(m.size_bytes, hardware);
                m.lang_badge = language_badge(m.name, m.architecture, m.size_bytes);
            } else {
                const auto shards = split_shard_paths(path);
                m.shard_count = std::max<uint64_t>(shards.size(), 1);
                uint64_t sum = 0;
                // Shards that cannot be read add nothing, so the sum covers those present: 4 GB, 4
                // GB and a missing third give 8 GB.
                for (const auto& s : shards)
                    if (auto st = platform::file_status(s)) sum = saturating_add(sum, st->size);
                // Keeps the file's own size when the shard list is empty or its files cannot be
                // read, where the sum would be 0.
                m.size_bytes = std::max(m.size_bytes, sum);
                m.name = filename;
                m.architecture = "gguf";
                m.strategy = "Auto-3-Tier";
                m.recommended_profile = recommend_profile(m.size_bytes, hardware);
                m.lang_badge = language_badge(filename, "gguf", m.size_bytes);
            }
            out.push_back(std::move(m));
        }
    }
    // Sorting waits until here because sizes can change while a record is filled in.
    std::stable_sort(out.begin(), out.end(),
                     [](const LocalModel& a, const LocalModel& b) { return a.size_bytes < b.size_bytes; });
    return out;
}

}  // namespace halvoren
