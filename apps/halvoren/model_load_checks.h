// What run, chat and serve say about a model they have just loaded: where the load did
// something else than the options asked for, a "note: " line on standard error each (the
// command goes on), and an error when a projector named by --mmproj could not be opened.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "engine/runtime/model/model_load_options.h"
#include "engine/runtime/model/model_runtime.h"

namespace halvoren {

// The error text, after "error: ", when --mmproj named a projector the load could not open.
[[nodiscard]] std::expected<void, std::string> check_loaded_model(const ModelRuntime& runtime,
                                                                  const ModelLoadOptions& asked, std::ostream& err);

// A note when a prompt of `prompt_tokens` loses its oldest tokens to fit the context with
// the room kept for `max_tokens` new ones. `what` names the prompt ("the prompt", "the
// conversation").
void note_prompt_cut(std::ostream& err, std::string_view what, uint64_t prompt_tokens, uint64_t context_len,
                     uint64_t max_tokens);

}  // namespace halvoren
