// The message readers of the OpenAI-, Ollama- and Anthropic-style routes over any JSON body:
// nothing crashes, and every message keeps the promises the session relies on.
#include <cstdint>
#include <string_view>

#include "engine/runtime/chat/chat_message.h"
#include "engine/runtime/json/json_value.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace halvoren;

void check_messages(const std::vector<ChatMessage>& messages) {
    for (const auto& m : messages) {
        for (const auto& image : m.images) FUZZ_CHECK(!image.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto body = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!body) return 0;
    check_messages(parse_anthropic_messages(*body));
    if (const JsonValue* messages = body->get("messages"); messages && messages->as_array()) {
        check_messages(parse_chat_messages(*messages->as_array()));
    }
    if (const auto* array = body->as_array()) check_messages(parse_chat_messages(*array));
    return 0;
}
