/*
 * Builds the hub's JSON document directly as text. render_model_hub_json scans the local models
 * once, renders each of them, then renders each catalog entry against that same scan to decide
 * what is installed. Every string value goes through json_quote, while numbers, booleans and the
 * ready-made download status are inserted as they are.
 */
#include "engine/runtime/hub/model_hub_json.h"

#include <fmt/format.h>

#include "engine/runtime/hub/fit_badge.h"
#include "engine/runtime/hub/hub_text.h"
#include "engine/runtime/hub/local_models.h"
#include "engine/runtime/hub/model_catalog.h"
#include "engine/runtime/json/json_value.h"
#include "engine/runtime/hub/models_dir.h"
#include "platform/directory.h"

namespace halvoren {

namespace {

std::string_view boolean(bool b) { return b ? "true" : "false"; }

// An absent value becomes the bare word null, without quotes, so readers can tell it from an empty
// string.
std::string quoted_or_null(const std::optional<std::string>& s) { return s ? json_quote(*s) : "null"; }
std::string quoted_or_null(const std::optional<std::string_view>& s) { return s ? json_quote(*s) : "null"; }

std::string render_local_model(const LocalModel& m, const HardwareProfile& hw) {
    const FitBadge fit = fit_badge(m.size_bytes, hw);
        // Doubled braces print as single ones. Placeholders are filled by position, so a new key
        // needs its argument at the same place in the list. String placeholders carry no quotes
        // because json_quote adds them.
        return fmt::format(
        "{{\"name\":{},\"filename\":{},\"path\":{},\"size_bytes\":{},\"architecture\":{},\"layers\":{},"
        "\"shard_count\":{},\"is_moe\":{},\"has_vision\":{},\"mmproj_path\":{},\"mmproj_size_bytes\":{},"
        "\"managed\":{},\"catalog_id\":{},\"strategy\":{},\"recommended_profile\":{},\"lang_badge\":{},"
        "\"fit_level\":{},\"fit_warning\":{}}}",
        json_quote(m.name), json_quote(m.filename), json_quote(m.path), m.size_bytes,
        json_quote(m.architecture), m.layers, m.shard_count, boolean(m.is_moe), boolean(m.has_vision),
        quoted_or_null(m.mmproj_path), m.mmproj_size_bytes, boolean(m.managed), quoted_or_null(m.catalog_id),
        json_quote(m.strategy), json_quote(m.recommended_profile), json_quote(m.lang_badge),
        json_quote(fit.fit_level), json_quote(fit.fit_warning));
}

std::string render_catalog_entry(const CatalogEntry& e, const std::vector<LocalModel>& locals,
                                 const std::string& models, const HardwareProfile& hw) {
    bool main_installed = false;
    std::string local_path;
    const LocalModel* local = nullptr;
    for (const auto& m : locals)
        if (hub::equals_ignore_ascii_case(m.filename, e.filename)) {
            // The first scanned model with this file name wins; the comparison ignores ASCII case,
            // so "Demo.GGUF" matches a catalog file "demo.gguf".
            local = &m;
            break;
        }
    if (local) {
        main_installed = true;
        local_path = local->path;
    } else {
        // A file the scan skipped still counts as installed when it sits in the models folder.
        const std::string candidate = hub::join_path(models, e.filename);
        main_installed = platform::is_regular_file(candidate);
        // The path is filled in even when no file exists there, so readers must go by
        // main_installed. The conversion keeps the JSON text valid UTF-8 when the folder name is
        // not.
        local_path = hub::to_lossy_utf8(candidate);
    }
    // An entry without a projector counts as having it installed, so `installed` then depends on
    // the main file alone. An entry with one needs both files.
    const bool mmproj_installed =
        !e.mmproj_filename || platform::is_regular_file(hub::join_path(models, *e.mmproj_filename));
    // The fit is judged on the main file alone, whereas the reported size_bytes includes the
    // projector. For a 4,000,000,000 byte model with an 800,000,000 byte projector, the badge sees
    // the first figure and the JSON shows 4,800,000,000.
    const FitBadge fit = fit_badge(e.size_bytes, hw);
    const uint64_t whole = e.size_bytes > UINT64_MAX - e.mmproj_size_bytes ? UINT64_MAX : e.size_bytes + e.mmproj_size_bytes;
        return fmt::format(
        "{{\"id\":{},\"name\":{},\"filename\":{},\"category\":{},\"architecture\":{},\"params\":{},\"quant\":{},"
        "\"size_bytes\":{},\"mmproj_size_bytes\":{},\"has_vision\":{},\"url\":{},\"tier_en\":{},\"tier_bm\":{},"
        "\"lang_badge\":{},\"installed\":{},\"main_installed\":{},\"mmproj_installed\":{},\"local_path\":{},"
        "\"fit_badge\":{},\"fit_level\":{},\"fit_warning\":{},\"recommended_profile\":{}}}",
        json_quote(e.id), json_quote(e.name), json_quote(e.filename), json_quote(e.category),
        json_quote(e.architecture), json_quote(e.params), json_quote(e.quant), whole,
        e.mmproj_size_bytes, boolean(e.mmproj_filename.has_value()), json_quote(e.url),
        json_quote(e.tier_en), json_quote(e.tier_bm),
        json_quote(language_badge(e.name, e.architecture, e.size_bytes)),
        boolean(main_installed && mmproj_installed), boolean(main_installed), boolean(mmproj_installed),
        json_quote(local_path), json_quote(fit.fit_badge), json_quote(fit.fit_level),
        json_quote(fit.fit_warning), json_quote(fit.recommended_profile));
}

}  // namespace

// Adds up the model files and unfinished downloads directly inside the models folder, without
// descending into subfolders. A folder that can't be listed gives 0, and a file whose status can't
// be read is left out.
uint64_t models_dir_disk_bytes() {
    const std::string models = models_dir();
    auto names = platform::list_directory(models);
    if (!names) return 0;
    uint64_t total = 0;
    for (const auto& name : *names) {
        if (!hub::is_valid_utf8(name)) continue;
        // Partial downloads need their own test, since "demo.gguf.part" does not end in ".gguf".
        // Projector files count too when they carry the .gguf ending.
        if (!hub::ends_with_ignore_ascii_case(name, ".gguf") && !hub::ends_with_ignore_ascii_case(name, ".gguf.part"))
            continue;
        auto st = platform::file_status(hub::join_path(models, name));
        if (!st || st->kind != platform::FileKind::Regular) continue;
        // Stops at UINT64_MAX instead of wrapping round to a small total.
        total = total > UINT64_MAX - st->size ? UINT64_MAX : total + st->size;
    }
    return total;
}

// `download_status_json` is inserted unquoted and unchecked, so the caller must pass one complete
// JSON value; an empty view would leave the "download" key without a value and break the whole
// document.
std::string render_model_hub_json(const HardwareProfile& hardware, std::string_view download_status_json) {
    const std::string models = models_dir();
    const std::vector<LocalModel> locals = scan_local_models(hardware);
    // Comes from its own folder listing, not from the scan above, so the total can exceed the sum
    // of the listed models, for example while a partial file is present.
    const uint64_t disk = models_dir_disk_bytes();

    std::string local_items;
    for (size_t i = 0; i < locals.size(); ++i) {
        // The comma goes before each item except the first, so there is no trailing comma and an
        // empty list renders as [].
        if (i) local_items += ',';
        local_items += render_local_model(locals[i], hardware);
    }
    std::string catalog_items;
    for (size_t i = 0; i < MODEL_CATALOG.size(); ++i) {
        if (i) catalog_items += ',';
        catalog_items += render_catalog_entry(MODEL_CATALOG[i], locals, models, hardware);
    }
    return fmt::format("{{\"models_dir\":{},\"total_disk_bytes\":{},\"local_models\":[{}],\"catalog\":[{}],\"download\":{}}}",
                       json_quote(hub::to_lossy_utf8(models)), disk, local_items, catalog_items,
                       download_status_json);
}

}  // namespace halvoren
