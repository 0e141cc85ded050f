// The compatible-API cores plugged into the gateway's generation routes: each entry binds
// the active runtime as an ApiModel, reads the declared tools and puts the tools prompt
// into the messages, runs the core over the route's connection and renders the snapshots
// after a success. Also the whole POST "/v1/messages/count_tokens" route.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "engine/runtime/api/api_requests.h"
#include "engine/runtime/gateway/generation_core_port.h"

namespace halvoren {

[[nodiscard]] GenerationCores compatible_api_cores();

// The route POST "/v1/messages/count_tokens": parses the body (400 in the token-count
// error shape when it does not parse), builds the Anthropic messages with the tools prompt,
// activates the requested model, then counts under the runtime lock.
[[nodiscard]] std::expected<void, RuntimeError> handle_count_tokens(ServerState& state, HttpConnection& conn,
                                                                    std::string_view body);

// Without a model: the bytes of all message contents over 4, at least 1.
[[nodiscard]] uint64_t estimate_prompt_tokens(std::span<const ChatMessage> messages);

}  // namespace halvoren
