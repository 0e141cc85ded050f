/*
 * Turns the message lists of chat requests into a flat list of ChatMessage, each with a role, one
 * text and its images. Structured parts are folded into that text in order: text parts become
 * lines, while tool calls and tool results become tagged blocks. Both parsers tolerate bad input
 * by skipping parts they can't use and falling back to defaults, and neither reports an error. The
 * OpenAI-style parser reads content first and then adjusts it by role, while the Anthropic one
 * also takes the system prompt from outside the list.
 */
#include "engine/runtime/chat/chat_message.h"

#include "engine/runtime/json/json_access.h"
#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace halvoren {

using namespace json_access;

namespace {


// A text member: a member whose value is a string; any other kind counts as absent.
const std::string* text_member(const JsonValue& obj, std::string_view key) { return string_of(member(obj, key)); }

// The break goes in only once there is content, so the first part gets none in front. An empty
// text added to existing content still adds a line break.
void append_line(std::string& content, std::string_view text) {
    if (!content.empty()) content.push_back('\n');
    content.append(text);
}

// decode_utf8 moves pos past the character it read, which is what makes the loop advance. Empty
// text counts as blank.
bool is_blank(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        if (!platform::is_white_space(platform::decode_utf8(text, pos))) return false;
    }
    return true;
}

// The body is set on lines of its own between the tags; an empty body leaves one empty line there.
std::string tool_response(std::string_view name, std::string_view body) {
    std::string out = "<tool_response name=\"";
    out.append(name).append("\">\n").append(body).append("\n</tool_response>");
    return out;
}

// Content that is neither a string nor an array leaves the text empty. Parts without a string
// "type", or of a type not handled here, are skipped and their neighbours are still read.
void read_openai_content(const JsonValue& message, ChatMessage& out) {
    const JsonValue* content = member(message, "content");
    if (const std::string* s = string_of(content)) {
        out.content = *s;
    } else if (const auto* parts = array_of(content)) {
        for (const auto& part : *parts) {
            if (!is_object(part)) continue;
            const std::string* type = text_member(part, "type");
            if (type == nullptr) continue;
            if (*type == "text" || *type == "input_text") {
                if (const std::string* text = text_member(part, "text")) append_line(out.content, *text);
            } else if (*type == "image_url" || *type == "input_image") {
                const std::string* image = nullptr;
                // The image may be given directly as a string or inside an object under "url", so
                // both shapes are tried before the part's own "url".
                const JsonValue* image_url = member(part, "image_url");
                if (const std::string* s = string_of(image_url)) {
                    image = s;
                } else if (is_object(image_url)) {
                    image = text_member(*image_url, "url");
                }
                if (image == nullptr) image = text_member(part, "url");  // neither form gave a text
                if (image != nullptr && !image->empty()) out.images.push_back(*image);
            }
        }
    }
    // This list is read whatever shape the content had, and its images come after those found in
    // the parts.
    if (const auto* images = array_of(member(message, "images"))) {
        for (const auto& image : *images) {
            if (const std::string* s = string_of(&image); s != nullptr && !s->empty()) out.images.push_back(*s);
        }
    }
}

}  // namespace

// Gives exactly one message per element, in order, so positions in the result match positions in
// the request.
std::vector<ChatMessage> parse_chat_messages(std::span<const JsonValue> elements) {
    std::vector<ChatMessage> messages;
    messages.reserve(elements.size());
    for (const JsonValue& element : elements) {
        ChatMessage message;
        if (!is_object(element)) {
            // An element that is not an object still takes its place as a default message;
            // dropping it would shift the ones behind it.
            messages.push_back(std::move(message));
            continue;
        }
        const std::string* role_text = text_member(element, "role");
        const std::string_view role = role_text != nullptr ? std::string_view(*role_text) : std::string_view("user");
        // Content must be read before the role is handled: the tool branch wraps this text, and
        // the assistant branch appends its calls to it.
        read_openai_content(element, message);
        if (platform::ascii_equals_ignore_case(role, "tool")) {
            // The result is labelled with the tool's name, else with the call id, else with the
            // word "tool". It then goes to the model as a User turn.
            const std::string* name = text_member(element, "name");
            if (name == nullptr) name = text_member(element, "tool_call_id");
            message.content = tool_response(name != nullptr ? std::string_view(*name) : "tool", message.content);
            message.role = ChatRole::User;
        } else {
            if (platform::ascii_equals_ignore_case(role, "assistant")) {
                const auto* calls = array_of(member(element, "tool_calls"));
                if (calls != nullptr && !calls->empty()) {
                    const std::string text = render_tool_calls_text(*calls);
                    // The text is empty when no listed call had a usable name; the check avoids a
                    // stray line break after the content.
                    if (!text.empty()) append_line(message.content, text);
                }
            }
            message.role = parse_chat_role(role);
        }
        messages.push_back(std::move(message));
    }
    return messages;
}

// The system prompt becomes the first message, ahead of the list. A body that is not an object
// gives no messages at all.
std::vector<ChatMessage> parse_anthropic_messages(const JsonValue& body) {
    std::vector<ChatMessage> messages;
    if (!is_object(body)) return messages;
    std::string system;
    const JsonValue* sys = member(body, "system");
    if (const std::string* s = string_of(sys)) {
        system = *s;
    } else if (const auto* blocks = array_of(sys)) {
        for (const auto& block : *blocks) {
            if (!is_object(block)) continue;
            if (const std::string* text = text_member(block, "text")) append_line(system, *text);
        }
    }
    // The blank test only decides whether the message exists; a prompt that passes keeps its
    // surrounding white space.
    if (!is_blank(system)) messages.push_back({ChatRole::System, system, {}});

    const auto* items = array_of(member(body, "messages"));
    // Without a "messages" array, the result may still hold the system message.
    if (items == nullptr) return messages;
    for (const JsonValue& element : *items) {
        ChatMessage message;
        if (!is_object(element)) {
            messages.push_back(std::move(message));
            continue;
        }
        const std::string* role_text = text_member(element, "role");
        message.role = parse_chat_role(role_text != nullptr ? std::string_view(*role_text) : "user");
        const JsonValue* content = member(element, "content");
        if (const std::string* s = string_of(content)) {
            message.content = *s;
        } else if (const auto* blocks = array_of(content)) {
            for (const auto& block : *blocks) {
                if (!is_object(block)) continue;
                const std::string* type = text_member(block, "type");
                if (type == nullptr) continue;
                if (*type == "text") {
                    if (const std::string* text = text_member(block, "text")) append_line(message.content, *text);
                } else if (*type == "image") {
                    const JsonValue* source = member(block, "source");
                    if (source == nullptr || !is_object(*source)) continue;
                    const std::string* data = text_member(*source, "data");
                    // An image is used only when its source holds the data as a string; a source
                    // of another kind is skipped and the rest of the message is kept.
                    if (data == nullptr) continue;
                    const std::string* media = text_member(*source, "media_type");
                    // The pieces are joined into a data URI, so images from this form are also
                    // single strings. Without a media type, it starts with
                    // "data:image/png;base64,".
                    message.images.push_back("data:" + (media != nullptr ? *media : std::string("image/png")) + ";base64," +
                                             *data);
                } else if (*type == "tool_use") {
                    const std::string* name = text_member(block, "name");
                    std::string arguments;
                    if (const JsonValue* input = member(block, "input")) {
                        input->write_to(arguments);
                    } else {
                        arguments = "{}";
                    }
                    // An earlier call is shown to the model in the tagged form that
                    // render_tools_prompt asks for, with "name" first. render_tool_calls_text puts
                    // "arguments" first, so the two texts differ for the same call.
                    std::string call = "<tool_call>\n{\"name\":";
                    call.append(json_quote(name != nullptr ? std::string_view(*name) : "tool"));
                    call.append(",\"arguments\":").append(arguments).append("}\n</tool_call>");
                    append_line(message.content, call);
                } else if (*type == "tool_result") {
                    // The block is labelled with the id of the call it answers, as no tool name is
                    // read from it.
                    const std::string* id = text_member(block, "tool_use_id");
                    std::string result;
                    const JsonValue* inner = member(block, "content");
                    if (const std::string* s = string_of(inner)) {
                        result = *s;
                    } else if (const auto* parts = array_of(inner)) {
                        // The flag is used instead of append_line because the two differ on an
                        // empty first part: "" and "b" give a line break and then "b" here, while
                        // append_line would give just "b".
                        bool first = true;
                        for (const auto& part : *parts) {
                            if (!is_object(part)) continue;
                            const std::string* text = text_member(part, "text");
                            if (text == nullptr) continue;
                            if (!first) result.push_back('\n');
                            result.append(*text);
                            first = false;
                        }
                    } else if (inner != nullptr) {
                        // Any other kind of content is passed on as its JSON text, so the number 5
                        // becomes "5".
                        inner->write_to(result);
                    }
                    append_line(message.content, tool_response(id != nullptr ? std::string_view(*id) : "tool", result));
                }
            }
        }
        messages.push_back(std::move(message));
    }
    return messages;
}

// Takes both the wrapped form, with the call under "function", and the bare form with "name" on
// the item itself. Items without a string name are skipped, so the result can be empty even for a
// non-empty list.
std::string render_tool_calls_text(std::span<const JsonValue> items) {
    std::string out;
    for (const JsonValue& item : items) {
        const JsonValue* call = &item;
        if (const JsonValue* function = member(item, "function"); function != nullptr && item.as_object() != nullptr) {
            call = function;
        }
        const std::string* name = string_of(member(call, "name"));
        if (call->as_object() == nullptr || name == nullptr) continue;
        const JsonValue* args = member(call, "arguments");
        if (args == nullptr) args = member(call, "input");
        std::string args_text;
        if (args == nullptr) {
            args_text = "{}";
        } else if (const std::string* s = args->as_string()) {
            // Arguments sent as a string are parsed and written again, so the spacing used by the
            // client does not reach the prompt. Text that does not parse becomes an empty object.
            auto parsed = parse_json(*s);
            args_text = parsed ? parsed->to_json() : std::string("{}");
        } else {
            args->write_to(args_text);
        }
        if (!out.empty()) out.push_back('\n');
        // The object {"arguments":..,"name":..} in the writer's sorted key order.
        out.append("<tool_call>\n{\"arguments\":").append(args_text).append(",\"name\":");
        out.append(json_quote(*name)).append("}\n</tool_call>");
    }
    return out;
}

// Trims by remembering where the first character that is not white space starts and where the last
// one ends. For " System " begin is 1 and end is 7, which leaves the six bytes "System". White
// space inside stays, so "sys tem" matches no role.
ChatRole parse_chat_role(std::string_view text) {
    size_t begin = 0;
    size_t end = 0;
    bool seen = false;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = pos;
        const char32_t cp = platform::decode_utf8(text, pos);
        if (platform::is_white_space(cp)) continue;
        if (!seen) begin = start;
        seen = true;
        end = pos;
    }
    std::string role(seen ? text.substr(begin, end - begin) : std::string_view{});
    // Only ASCII letters are lowered, which is enough for the names compared below and leaves the
    // bytes of other characters alone.
    for (char& c : role) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (role == "system" || role == "developer") return ChatRole::System;
    if (role == "assistant") return ChatRole::Assistant;
    // Unknown, empty and "tool" roles end up here. A tool message has already been wrapped by
    // parse_chat_messages, which sets User itself.
    return ChatRole::User;
}

}  // namespace halvoren
