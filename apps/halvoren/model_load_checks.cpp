#include "apps/halvoren/model_load_checks.h"

#include <fmt/format.h>

#include "apps/halvoren/option_scan.h"
#include "engine/runtime/decoding/prompt_budget.h"
#include "engine/runtime/vision/vision_projector.h"

namespace halvoren {

std::expected<void, std::string> check_loaded_model(const ModelRuntime& runtime, const ModelLoadOptions& asked,
                                                    std::ostream& err) {
    if (asked.mmproj_path && !runtime.vision()) {
        // The load drops a projector it cannot open; one that was asked for by name is an error.
        auto opened = VisionProjector::open(*asked.mmproj_path);
        return std::unexpected(fmt::format("--mmproj {}: {}", *asked.mmproj_path,
                                           opened ? "not a vision projector for this model" : opened.error().message()));
    }
    if (asked.context_len && *asked.context_len > runtime.context_len()) {
        err << fmt::format("note: the model holds at most {} positions; the context is {}, not the {} asked for\n",
                           runtime.context_len(), runtime.context_len(), *asked.context_len);
    }
    if (asked.ring_slots) {
        if (auto note = ring_slots_note(*asked.ring_slots, runtime.layout().layers.size())) err << "note: " << *note << '\n';
    }
    if (const ModelRuntime* draft = runtime.draft()) {
        if (draft->n_vocab() != runtime.n_vocab()) {
            err << fmt::format("note: the draft model has a vocabulary of {} tokens and the model {}; speculative "
                               "decoding is off\n",
                               draft->n_vocab(), runtime.n_vocab());
        } else if (draft->context_len() < runtime.context_len()) {
            err << fmt::format("note: the draft model holds {} positions and the model {}; speculative decoding is "
                               "off\n",
                               draft->context_len(), runtime.context_len());
        }
    }
    err.flush();
    return {};
}

void note_prompt_cut(std::ostream& err, std::string_view what, uint64_t prompt_tokens, uint64_t context_len,
                     uint64_t max_tokens) {
    const auto keep = prompt_keep_budget(context_len, max_tokens);
    if (!keep || prompt_tokens <= *keep) return;  // a context too small is the generation's own error
    // The room for the answer has a floor: a lower --max-tokens helps only while it is above it.
    const auto keep_with_fewest = prompt_keep_budget(context_len, 1);
    const bool fewer_tokens_help = keep_with_fewest && *keep_with_fewest > *keep;
    err << fmt::format("note: {} has {} tokens; a context of {} with room for {} new ones keeps its last {} (the "
                       "first {} are dropped; raise --ctx{})\n",
                       what, prompt_tokens, context_len, context_len - *keep, *keep, prompt_tokens - *keep,
                       fewer_tokens_help ? " or lower --max-tokens" : "");
    err.flush();
}

}  // namespace halvoren
