/*
 * Turns a loosely written model reference into a checked list of files, then deletes that list.
 * choose_model_file only proposes a path; resolve_model_files canonicalises it, applies the
 * folder, file type and extension checks, and then gathers shards, projector and partial downloads
 * in that order. The order matters, because the projector check and the partial search both read
 * the files gathered before them. delete_local_model acts only on the finished list.
 */
#include "engine/runtime/hub/model_files.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/runtime/hub/hub_text.h"
#include "engine/runtime/hub/local_models.h"
#include "engine/runtime/hub/model_catalog.h"
#include "engine/runtime/hub/model_file_facts.h"
#include "engine/runtime/hub/models_dir.h"
#include "platform/directory.h"
#include "platform/file.h"

namespace halvoren {

namespace {

// Projectors are left out here, so the folder scan can't pick one as the model, and a projector
// doesn't count as a user of itself.
bool listed_model_name(const std::string& name) {
    return hub::is_valid_utf8(name) && hub::ends_with_ignore_ascii_case(name, ".gguf") && !is_mmproj_file_name(name);
}

// The first existing candidate for the model file, in the fixed order of the lookup.
std::optional<std::string> choose_model_file(std::string_view trimmed, std::string_view model_name,
                                             const std::string& models) {
    // The reference is first tried as a path exactly as typed, with any ":latest" still on it. It
    // may lie outside the models folder at this point; resolve_model_files rejects that
    // afterwards.
    if (platform::is_regular_file(std::string(trimmed))) return std::string(trimmed);
    if (const CatalogEntry* e = find_catalog_by_id_or_name(model_name)) {
        std::string p = hub::join_path(models, e->filename);
        if (platform::is_regular_file(p)) return p;
    }
    // The exact name goes before the name with the suffix added: "demo" tries "demo", then
    // "demo.gguf". Only then is the folder scanned ignoring case, where "DEMO" also finds
    // "demo.gguf".
    if (std::string p = hub::join_path(models, model_name); platform::is_regular_file(p)) return p;
    if (std::string p = hub::join_path(models, std::string(model_name) + ".gguf"); platform::is_regular_file(p)) return p;
    auto names = platform::list_directory(models);
    if (!names) return std::nullopt;
    for (const auto& name : *names) {
        const std::string p = hub::join_path(models, name);
        if (!platform::is_regular_file(p) || !listed_model_name(name)) continue;
        if (hub::equals_ignore_ascii_case(name, model_name) || hub::equals_ignore_ascii_case(hub::file_stem_of(name), model_name))
            return p;
    }
    return std::nullopt;
}

// Another model of the folder pairs with the same projector file.
bool projector_is_shared(const std::string& canonical_models, const std::string& projector_canonical,
                         const std::vector<std::string>& files) {
    auto names = platform::list_directory(canonical_models);
    if (!names) return false;
    for (const auto& name : *names) {
        const std::string p = hub::join_path(canonical_models, name);
        // Later shards are skipped because the first shard already stands for its whole set.
        if (!platform::is_regular_file(p) || !listed_model_name(name) || is_later_split_shard(p)) continue;
        const std::string canonical = platform::canonical_path(p).value_or(p);
        // The model being resolved must not count as another user of its own projector, so `files`
        // has to hold all its shards before this call.
        if (std::find(files.begin(), files.end(), canonical) != files.end()) continue;
        auto other = find_mmproj_for_model(canonical);
        if (!other) continue;
        // Both sides are canonical, so two models that reach the projector through different links
        // still count as sharing it.
        if (auto oc = platform::canonical_path(*other); oc && *oc == projector_canonical) return true;
    }
    return false;
}

}  // namespace

void push_model_file_in_dir(const std::string& canonical_models_dir, const std::string& candidate,
                            std::vector<std::string>& files) {
    // Links are resolved before the folder test, so the test applies to the real target. If that
    // fails, the candidate is used as given and still has to pass both checks below.
    const std::string canonical = platform::canonical_path(candidate).value_or(candidate);
    if (!hub::path_starts_with(canonical, canonical_models_dir)) return;
    if (!platform::is_regular_file(canonical)) return;
    for (const auto& f : files)
        if (hub::same_path_components(f, canonical)) return;
    files.push_back(canonical);
}

std::expected<ResolvedModelFiles, std::string> resolve_model_files(std::string_view reference) {
    const std::string_view trimmed = hub::trim_white_space(reference);
    if (trimmed.empty()) return std::unexpected(std::string("missing model `path` or `name` to offload"));

    const std::string models = models_dir();
    auto canonical_models = platform::canonical_path(models);
    if (!canonical_models)
        return std::unexpected(fmt::format("failed to resolve models directory: {}", canonical_models.error().reason()));

    std::string_view model_name = trimmed;
    // Removes the seven characters of ":latest", so "demo:latest" is looked up as "demo". The
    // match is case-sensitive, and error texts keep the reference as typed.
    if (model_name.ends_with(":latest")) model_name.remove_suffix(7);

    auto chosen = choose_model_file(trimmed, model_name, models);
    if (!chosen) return std::unexpected(fmt::format("local model not found in models directory: {}", trimmed));

    auto canonical = platform::canonical_path(*chosen);
    if (!canonical) return std::unexpected(fmt::format("failed to resolve model path: {}", canonical.error().reason()));
    // Needed even for names found inside the folder, since such an entry may be a link to a file
    // elsewhere.
    if (!hub::path_starts_with(*canonical, *canonical_models))
        return std::unexpected(
            std::string("refusing to delete file outside Halvoren models directory (~/.halvoren/models)"));
    auto status = platform::file_status(*canonical);
    if (!status || status->kind != platform::FileKind::Regular)
        return std::unexpected(std::string("target path is not a regular file"));
    // The extension is taken from the canonical path, so for a link it is the target's name that
    // has to end in .gguf.
    const std::string file_name = hub::file_name_of(*canonical);
    auto ext = hub::extension_of(file_name);
    if (!ext || !hub::is_valid_utf8(*ext) || !hub::equals_ignore_ascii_case(*ext, "gguf"))
        return std::unexpected(std::string("only .gguf model files can be offloaded"));

    ResolvedModelFiles out;
    out.path = *canonical;
    // The id is a view into the constant catalog table, so it stays valid after this function
    // returns.
    if (hub::is_valid_utf8(file_name))
        if (const CatalogEntry* e = find_catalog_by_filename(file_name)) out.catalog_id = e->id;

    for (const auto& shard : split_shard_paths(*canonical)) push_model_file_in_dir(*canonical_models, shard, out.files);

    if (auto projector = find_mmproj_for_model(*canonical)) {
        auto pc = platform::canonical_path(*projector);
        if (pc && hub::path_starts_with(*pc, *canonical_models) && !projector_is_shared(*canonical_models, *pc, out.files))
            push_model_file_in_dir(*canonical_models, *projector, out.files);
    }

    // Partials are collected in a separate list because appending to out.files while looping over
    // it could reallocate the vector and invalidate the loop's iterators.
    std::vector<std::string> partials;
    for (const auto& f : out.files) {
        const std::string name = hub::file_name_of(f);
        auto parent = hub::parent_path(f);
        if (name.empty() || !hub::is_valid_utf8(name) || !parent) continue;
        // The suffix is added to the full name, so "demo.gguf" is paired with "demo.gguf.part",
        // the name the downloader writes to.
        std::string partial = hub::join_path(*parent, name + ".part");
        if (platform::is_regular_file(partial)) partials.push_back(std::move(partial));
    }
    for (const auto& p : partials) push_model_file_in_dir(*canonical_models, p, out.files);
    return out;
}

std::expected<DeleteReport, std::string> delete_local_model(std::string_view reference) {
    auto resolved = resolve_model_files(reference);
    if (!resolved) return std::unexpected(resolved.error());
    DeleteReport report;
    report.path = resolved->path;
    report.catalog_id = resolved->catalog_id;
    for (const auto& f : resolved->files) {
        // Read before the removal, as the size can't be queried afterwards. An unreadable size
        // counts as 0 and doesn't stop the deletion.
        const uint64_t size = platform::file_size(f).value_or(0);
        std::string name = hub::file_name_of(f);
        if (!hub::is_valid_utf8(name)) name = "model.gguf";
        // On failure the caller gets only the error text; the names and bytes gathered so far are
        // dropped with the report.
        if (auto removed = platform::remove_file(f); !removed)
            return std::unexpected(fmt::format("failed to remove `{}` from disk: {}", name, removed.error().reason()));
        report.freed_bytes = report.freed_bytes > UINT64_MAX - size ? UINT64_MAX : report.freed_bytes + size;
        report.removed_files.push_back(std::move(name));
    }
    return report;
}

}  // namespace halvoren
