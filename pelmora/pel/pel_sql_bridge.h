// The bridge between SQL and the Pel decisions: list parsing, the process-wide default
// engine and the (empty) registry of grounded example models. All of it is thread-safe:
// the engine and the registry are built once on first use and never dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/pel/pel.h"

namespace pelmora {

// The default engine (dim 64, threshold 0.5, temperature 0.7, weights 1.2 / 0.4).
[[nodiscard]] const Pel& pel_default_engine();

// "[a, 'b', c]" or "a, b, c" -> items, trimmed and stripped of quotes and brackets; empty
// items dropped. Never fails.
[[nodiscard]] std::vector<std::string> parse_bracket_list(std::string_view list);

// The winning candidate; "unknown" for an empty list.
[[nodiscard]] DbResult<std::string> pel_classify_sql(std::string_view text, std::string_view list);
// The chosen option; "default" for an empty list.
[[nodiscard]] DbResult<std::string> pel_route_sql(std::string_view text, std::string_view list);
// The relevance probability in [0, 1].
[[nodiscard]] DbResult<float> pel_score_sql(std::string_view text, std::string_view label);
[[nodiscard]] DbResult<bool> pel_verify_grounded_sql(std::string_view text, std::string_view claim,
                                                     std::string_view model, uint64_t k);
[[nodiscard]] DbResult<std::string> pel_classify_grounded_sql(std::string_view text, std::string_view list,
                                                              std::string_view model, uint64_t k);

// The registered example index of `model` (looked up lower-cased), or null. Nothing in the
// system registers one, so this always answers null today.
[[nodiscard]] std::shared_ptr<const PelExampleIndex> grounded_model_lookup(std::string_view model);

}  // namespace pelmora
