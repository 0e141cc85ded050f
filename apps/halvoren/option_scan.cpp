/*
 * Sorts out what a command's scans left over and words the messages about it. The scans mark
 * elements in a ClaimedOptions, and unclaimed_options and unclaimed_words then split the unmarked
 * rest by looks_like_option, so both need the finished marks of the same list. The warnings and
 * notes go to the stream the caller passes. The two bounds clamp a requested count against the
 * machine or the model.
 */
#include "apps/halvoren/option_scan.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace halvoren {

bool looks_like_option(std::string_view element) {
    size_t dashes = 0;
    while (dashes < element.size() && dashes < 2 && element[dashes] == '-') ++dashes;
    // A lone "-" or "--" has nothing after its dashes; returning here also keeps the index below
    // in range. At most two dashes are skipped, so "---x" fails the letter test on its third dash.
    if (dashes == 0 || dashes == element.size()) return false;
    const char c = element[dashes];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void OptionErrors::bad_value(std::string_view name, std::string_view expects, const std::string* value) {
    // The first text stays, whether it came from here or from refuse().
    if (first_) return;
    first_ = value ? fmt::format("{} expects {}, got '{}'", name, expects, *value)
                   : fmt::format("{} expects {}, got nothing", name, expects);
}

bool asks_for_help(std::span<const std::string> unclaimed) {
    return std::any_of(unclaimed.begin(), unclaimed.end(), [](const std::string& e) { return e == "--help" || e == "-h"; });
}

std::vector<std::string> unclaimed_options(std::span<const std::string> options, const ClaimedOptions& claimed) {
    std::vector<std::string> unknown;
    for (size_t i = 0; i < options.size(); ++i) {
        // claimed(i) indexes without a range check, so `claimed` must have been built for at least
        // options.size() elements.
        if (!claimed.claimed(i) && looks_like_option(options[i])) unknown.push_back(options[i]);
    }
    return unknown;
}

std::vector<std::string> unclaimed_words(std::span<const std::string> options, const ClaimedOptions& claimed) {
    std::vector<std::string> words;
    for (size_t i = 0; i < options.size(); ++i) {
        if (!claimed.claimed(i) && !looks_like_option(options[i])) words.push_back(options[i]);
    }
    return words;
}

void warn_unknown_options(std::ostream& err, std::span<const std::string> unknown) {
    for (const auto& option : unknown) err << "warning: unknown option '" << option << "' ignored\n";
    err.flush();
}

void warn_ignored_arguments(std::ostream& err, std::span<const std::string> arguments) {
    for (const auto& argument : arguments) {
        if (looks_like_option(argument)) err << "warning: unknown option '" << argument << "' ignored\n";
        else err << "warning: unexpected argument '" << argument << "' ignored\n";
    }
    err.flush();
}

void write_notes(std::ostream& err, std::span<const std::string> notes) {
    for (const auto& note : notes) err << "note: " << note << '\n';
    err.flush();
}

uint64_t bound_thread_count(uint64_t threads, uint64_t logical_processors, std::ostream& err) {
    const uint64_t processors = std::max<uint64_t>(logical_processors, 1);
    // Dividing the maximum avoids a multiplication that could wrap. With 8 processors the bound is
    // 32, so 33 threads become 32; a processor count of 0 is taken as 1 and gives a bound of 4.
    const uint64_t bound = processors > std::numeric_limits<uint64_t>::max() / 4 ? std::numeric_limits<uint64_t>::max()
                                                                                   : processors * 4;
    if (threads <= bound) return threads;
    err << fmt::format("note: --threads {} is more than 4 x {} logical processors; using {}\n", threads, processors,
                       bound);
    err.flush();
    return bound;
}

uint64_t bound_ring_slots(uint64_t ring_slots, uint64_t layer_count) {
    // With 0 layers a request for 4 slots becomes 1, while a request for 0 slots stays 0.
    return std::min(ring_slots, std::max<uint64_t>(layer_count, 1));
}

std::optional<std::string> ring_slots_note(uint64_t ring_slots, uint64_t layer_count) {
    const uint64_t used = bound_ring_slots(ring_slots, layer_count);
    if (used == ring_slots) return std::nullopt;
    return fmt::format("--ring-slots {} is more than the model's {} layers; using {}", ring_slots, layer_count, used);
}

}  // namespace halvoren
