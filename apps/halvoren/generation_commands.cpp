/*
 * Runs the one-shot generation command and the interactive chat, from loading the model to
 * printing the answer and its figures. Both commands time the load, check the loaded model, encode
 * a prompt and hand it to generate_on_console. The chat repeats that last part for each line it
 * reads, through a ChatLines source that is either a stream or the console, and keeps one runtime
 * and one transcript for the whole conversation. Answers go to `out`; errors, progress and
 * per-reply figures go to `err`, so redirected answers stay free of them.
 */
#include "apps/halvoren/generation_commands.h"

#include <chrono>
#include <istream>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "apps/halvoren/console_generation.h"
#include "apps/halvoren/display_texts.h"
#include "apps/halvoren/model_load_checks.h"
#include "engine/runtime/generation/chat_transcript.h"
#include "engine/runtime/generation/generate_chat.h"
#include "engine/runtime/hub/placement_plan.h"
#include "engine/runtime/model/model_runtime.h"
#include "platform/console_input.h"
#include "platform/terminal.h"

namespace halvoren {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// Counts only tokens that were really forwarded: 120 prompt tokens with 100 cached in 0.5 s gives
// 40 tok/s. The comparison keeps the unsigned subtraction from wrapping, a fully cached prompt
// counts as one token, and a zero time gives 0 instead of a division by zero.
double prompt_rate(const GenerationResult& r) {
    const double secs = r.prefill_time.as_secs_f64();
    if (secs <= 0.0) return 0.0;
    const uint64_t fresh = r.prompt_tokens > r.prefix_cache_tokens ? r.prompt_tokens - r.prefix_cache_tokens : 0;
    return static_cast<double>(std::max<uint64_t>(fresh, 1)) / secs;
}

double generation_rate(const GenerationResult& r) {
    const double secs = r.decode_time.as_secs_f64();
    return secs > 0.0 ? static_cast<double>(r.generated_tokens) / secs : 0.0;
}

// Empty when no speculative round ran, so the stats line simply ends earlier. With 30 of 40
// drafted tokens accepted in 12 rounds it gives " | Speculative=30/40 (75% acc, 12 rounds)".
std::string speculative_suffix(const GenerationResult& r) {
    if (r.speculative_rounds == 0) return {};
    const double acc = r.drafted_tokens == 0
                           ? 0.0
                           : static_cast<double>(r.accepted_tokens) / static_cast<double>(r.drafted_tokens) * 100.0;
    return fmt::format(" | Speculative={}/{} ({:.0f}% acc, {} rounds)", r.accepted_tokens, r.drafted_tokens, acc,
                       r.speculative_rounds);
}

std::string strategy_label(const ModelRuntime& runtime) { return placement_strategy_label(runtime.strategy()); }

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Returns the exit status 1, so a caller can report and leave in a single return statement.
int fail_text(std::ostream& err, std::string_view text) {
    err << "error: " << text << '\n';
    err.flush();
    return 1;
}

// The result is a view into the caller's text and lasts only as long as that text stays unchanged.
// For "  hi " first is 2 and the last match is 3, so the length is 3 - 2 + 1 = 2; text of nothing
// but whitespace gives an empty view.
std::string_view trim_space(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

int fail(std::ostream& err, const RuntimeError& e) {
    err << "error: " << e.message() << '\n';
    err.flush();
    return 1;
}

}  // namespace

// Decodes each sequence to its code point and then checks the range, because well-formed bytes can
// still spell a forbidden value. E2 82 AC starts as 0x2, becomes 0x82 and then 0x20AC, which is
// accepted. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        size_t len = 0;
        char32_t cp = 0;
        if (b < 0x80) {
            ++i;
            // ASCII bytes are complete in themselves and skip the checks below.
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
        } else {
            // Reached by a continuation byte in first place, by C0 and C1, which could only start
            // overlong forms, and by F5 and above, which would exceed 0x10FFFF.
            return false;
        }
        // Must come before the loop, which reads up to text[i + len - 1]; a sequence cut off at
        // the end is invalid.
        if (i + len > text.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Rejects overlong forms (E0 80 80 decodes to 0), values past the Unicode limit (F4 90 80
        // 80 decodes to 0x110000) and surrogates (ED A0 80 decodes to 0xD800). Two-byte forms need
        // no overlong test, since their first byte is at least C2.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

// Flushes after each piece so the answer appears while it is being generated. Returning true keeps
// the generation going even when the output can no longer be written.
bool ConsoleTokenSink::operator()(std::string_view piece) const {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    out.flush();
    out.clear();  // write errors are ignored
    return true;
}

// The time to first token shown is the prefill time alone, 0.25 s giving 250 ms. MoE hits are set
// against hits plus misses, so 30 hits and 10 misses read "30/40".
std::string run_stats_line(const GenerationResult& r) {
    return fmt::format(
        "\n[Halvoren] prompt={} tok (cached={} tok | {:.1f} tok/s) | gen={} tok ({:.2f} tok/s) | TTFT={:.0f} ms | "
        "NVMe={:.2f} MiB | MoE hits={}/{}{}\n",
        r.prompt_tokens, r.prefix_cache_tokens, prompt_rate(r), r.generated_tokens, generation_rate(r),
        r.prefill_time.as_secs_f64() * 1000.0, static_cast<double>(r.nvme_bytes_read) / kMiB, r.moe_cache_hits,
        r.moe_cache_hits + r.moe_cache_misses, speculative_suffix(r));
}

int run_generation_command(const std::string& model_path, const GenerationCommandOptions& options,
                           std::ostream& out, std::ostream& err) {
    const auto load_start = std::chrono::steady_clock::now();
    auto runtime = load_model(model_path, options.load);
    if (!runtime) return fail(err, runtime.error());
    const double load_ms = elapsed_ms(load_start);
    if (auto checked = check_loaded_model(*runtime, options.load, err); !checked) return fail_text(err, checked.error());

    err << fmt::format("Loaded {} ({}) in {:.1f} ms | Profile: {} | Strategy: {} | SIMD: {} ({}) | "
                       "KV: {:.2f} MiB (ctx={}) | Mode: {}\n",
                       runtime->model_name(), runtime->layout().meta.architecture, load_ms,
                       runtime_profile_name(runtime->profile()), strategy_label(*runtime),
                       simd_level_text(runtime->engine().simd_level()), thread_count_text(runtime->engine().threads()),
                       static_cast<double>(runtime->kv_bytes()) / kMiB, runtime->context_len(),
                       runtime->all_layers_resident() ? "resident-warm" : "nvme-streaming");

    // Starts out holding the plain prompt, so the single check below serves both paths; only
    // rendering the template can turn it into an error.
    std::expected<std::string, RuntimeError> text = options.prompt;
    if (options.chat_template || options.system) {
        std::vector<ChatMessage> messages;
        if (options.system) messages.push_back({ChatRole::System, *options.system, {}});
        messages.push_back({ChatRole::User, options.prompt, {}});
        text = render_chat_text(*runtime, messages);
    }
    if (!text) return fail(err, text.error());
    std::vector<uint32_t> tokens = encode_prompt(*runtime, *text, options.generation);
    note_prompt_cut(err, "the prompt", tokens.size(), runtime->context_len(), options.generation.max_tokens);
    err.flush();

    ConsoleTokenSink sink{out};
    ProgressLine progress(err, platform::standard_error_is_terminal());
    auto turn = generate_on_console(*runtime, std::move(tokens), options.generation, sink, &progress);
    // Ends the answer's line before the result is checked, so an error or the stats never continue
    // a half-written line.
    out << '\n';
    out.flush();
    out.clear();
    if (!turn) return fail(err, turn.error());
    err << run_stats_line(turn->result);
    err.flush();
    return 0;
}

namespace {

constexpr std::string_view kChatHelp =
    "[Halvoren] Commands: /clear or /reset empties the conversation and its KV cache | /stats shows the cache | "
    "/exit or /quit ends the chat | /help shows this. Ctrl-C stops a reply; at the prompt it ends the chat.\n";

// A single word after "/": a command, known or not, never a prompt for the model.
bool is_command_word(std::string_view text) {
    return text.starts_with('/') && text.find_first_of(" \t\r\n\f\v") == std::string_view::npos;
}

class StreamChatLines final : public ChatLines {
public:
    explicit StreamChatLines(std::istream& in) : in_(in) {}
    Read read_line(std::string& line) override {
        // A last line without a newline still arrives here, because getline succeeds once it has
        // read a character.
        if (std::getline(in_, line)) return Read::Line;
        if (in_.bad()) return Read::Error;
        return line.empty() ? Read::End : Read::Line;
    }

private:
    std::istream& in_;
};

// Takes both input and Ctrl-C from one ConsoleInterrupts object, so a stop can be seen while a
// reply is running and not just at the prompt. stop_requested leaves the stop in place, and
// forget_stop consumes it.
class ConsoleChatLines final : public ChatLines {
public:
    Read read_line(std::string& line) override {
        switch (interrupts_.read_line(line)) {
            case platform::LineRead::Line: return Read::Line;
            case platform::LineRead::End: return Read::End;
            case platform::LineRead::Interrupted: return Read::Interrupted;
            case platform::LineRead::Error: break;
        }
        return Read::Error;
    }
    bool stop_requested() override { return interrupts_.pending(); }
    void forget_stop() override { (void)interrupts_.take(); }

private:
    platform::ConsoleInterrupts interrupts_;
};

}  // namespace

int run_chat_command(const std::string& model_path, const GenerationCommandOptions& options, std::istream& in,
                     std::ostream& out, std::ostream& err) {
    // Passing a ChatLines picks the overload that holds the chat loop, so this is no recursion.
    StreamChatLines input(in);
    return run_chat_command(model_path, options, input, out, err);
}

int run_chat_on_console(const std::string& model_path, const GenerationCommandOptions& options, std::ostream& out,
                        std::ostream& err) {
    ConsoleChatLines input;
    return run_chat_command(model_path, options, input, out, err);
}

// Returns 0 when the chat ends by command, end of input or an interrupt at the prompt, and 1 when
// loading, checking, reading or generating fails.
int run_chat_command(const std::string& model_path, const GenerationCommandOptions& options, ChatLines& in,
                     std::ostream& out, std::ostream& err) {
    const auto load_start = std::chrono::steady_clock::now();
    auto runtime = load_model(model_path, options.load);
    if (!runtime) return fail(err, runtime.error());
    const double load_ms = elapsed_ms(load_start);
    ModelRuntime& rt = *runtime;
    if (auto checked = check_loaded_model(rt, options.load, err); !checked) return fail_text(err, checked.error());

    out << fmt::format("Halvoren Interactive Chat | {} ({}) [profile={}] loaded in {:.1f} ms\n", rt.model_name(),
                       rt.layout().meta.architecture, runtime_profile_name(rt.profile()), load_ms);
    out << fmt::format("  Strategy : {} | SIMD: {} ({}) | KV: {:.2f} MiB (ctx={}) | Commands: /clear, /stats, "
                       "/exit\n",
                       strategy_label(rt), simd_level_text(rt.engine().simd_level()), thread_count_text(rt.engine().threads()),
                       static_cast<double>(rt.kv_bytes()) / kMiB, rt.context_len());

    ChatTranscript conversation(options.system);

    std::string line;
    for (;;) {
        out << "\n> ";
        out.flush();
        out.clear();
        // Needed for the end of input: once a stream is at its end, getline fails without touching
        // the string, so an old line left here would be taken for a new one.
        line.clear();
        const ChatLines::Read read = in.read_line(line);
        if (read == ChatLines::Read::Error) return fail_text(err, "I/O error: failed to read standard input");
        if (read == ChatLines::Read::End || read == ChatLines::Read::Interrupted) {
            out << '\n';
            out.flush();
            return 0;
        }
        if (!is_valid_utf8(line)) {
            out << "[Halvoren] That line is not valid UTF-8 text and was not sent; the conversation goes on.\n";
            continue;
        }
        // A view into `line`, valid until the next pass clears it; the transcript is therefore
        // given its own string below.
        const std::string_view text = trim_space(line);
        if (text.empty()) continue;
        if (text == "/exit" || text == "/quit") return 0;
        if (text == "/clear" || text == "/reset") {
            // Both go together: the transcript supplies the next prompt, and the cache holds the
            // tokens of the old one.
            conversation.clear();
            rt.clear_prefix_cache();
            out << "[Halvoren] Conversation history and prefix KV-cache cleared.\n";
            continue;
        }
        if (text == "/stats") {
            const ComputeCounters counters = rt.engine().counters();
            // The floor of one nanosecond avoids a division by zero before any computing was done.
            // 2e9 operations in 0.5 s show as 4.00 GFLOP/s.
            const double busy = std::max(static_cast<double>(counters.compute_nanos) * 1e-9, 1e-9);
            out << fmt::format("[Halvoren] KV cached={}/{} tok | matvec_calls={} ({:.2f} GFLOP/s) | NVMe streamed={:.2f} "
                               "GiB\n",
                               rt.cached_tokens().size(), rt.context_len(), counters.matvec_calls,
                               static_cast<double>(counters.flops) / 1e9 / busy,
                               static_cast<double>(rt.prefetch_stats().nvme_bytes_read) / (1024.0 * kMiB));
            continue;
        }
        if (text == "/help") {
            out << kChatHelp;
            continue;
        }
        // Has to follow the known commands, since it matches those as well.
        if (is_command_word(text)) {
            out << fmt::format("[Halvoren] unknown command '{}'; /help lists the commands\n", text);
            continue;
        }
        std::vector<uint32_t> prompt = conversation.next_prompt(rt, text, options.generation);
        note_prompt_cut(err, "the conversation", prompt.size(), rt.context_len(), options.generation.max_tokens);
        const ConsoleTokenSink console{out};
        // After the stop nothing more of the reply is shown: neither the piece it came before
        // nor the held-back text the generation hands over when it ends.
        bool stopped = false;
        // Once set, `stopped` stays set for this reply. Returning false asks the generation to
        // end, and because the stop is tested first, the piece at hand is not written.
        auto sink = [&](std::string_view piece) {
            stopped = stopped || in.stop_requested();
            return !stopped && console(piece);
        };
        ProgressLine progress(err, platform::standard_error_is_terminal());
        auto turn = generate_on_console(rt, std::move(prompt), options.generation, sink, &progress);
        out << '\n';
        out.flush();
        out.clear();
        // A failed generation ends the whole chat, not just this turn, and the turn is not
        // recorded.
        if (!turn) return fail(err, turn.error());
        const GenerationResult* result = &turn->result;
        // The part of the answer that was written stays: it is in the KV cache too.
        conversation.add_turn(std::string(text), *result);
        // Consumes the stop so that it cannot cut off the next reply as well.
        if (in.stop_requested()) {
            in.forget_stop();
            out << "[Halvoren] Reply stopped; the conversation is kept (Ctrl-C at the prompt ends the chat).\n";
        }
        err << fmt::format("  [prompt={} tok (cached={} tok | {:.1f} tok/s) | gen={} tok ({:.2f} tok/s) | TTFT={:.0f} "
                           "ms]\n",
                           result->prompt_tokens, result->prefix_cache_tokens, prompt_rate(*result),
                           result->generated_tokens, generation_rate(*result),
                           result->prefill_time.as_secs_f64() * 1000.0);
        err.flush();
    }
}

}  // namespace halvoren
