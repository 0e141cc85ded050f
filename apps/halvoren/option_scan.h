// The scanning rule every command's options follow: walk the list with an index; a handler
// sees each element and the next one (null at the end) and answers how many elements it
// consumed, 0 when the name is not its own; the index then moves by at least 1. A value
// option whose value is missing or does not parse consumes only its name, so the rejected
// value is looked at next as an element of its own.
//
// Unknown options are still skipped, but reported: every element that looks like an option
// ("-x" or "--x", a letter after the dashes; "-5" is a number, not an option) and that no
// scan of the command consumed, as a name or as a value, gets one warning line. An unclaimed
// "--help" or "-h" asks for the command's usage instead.
//
// Numeric and named-value options never pass silently: a value that is missing or does not
// parse is noted (checked_option), and the command stops with status 2 and "error: {name}
// expects {what}, got '{value}'" ("got nothing" when the option ends the line) before it
// touches anything; {what} names the accepted values. A value the command changes to one it
// can use (a size rounded up, a count bounded) is run with, and gets a "note: " line that
// says what was changed and why.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren {

// Marks which elements of one option list some scan consumed.
class ClaimedOptions {
public:
    explicit ClaimedOptions(size_t count) : claimed_(count, false) {}
    void claim(size_t first, size_t count) {
        for (size_t i = first; i < first + count && i < claimed_.size(); ++i) claimed_[i] = true;
    }
    [[nodiscard]] bool claimed(size_t i) const { return claimed_[i]; }

private:
    std::vector<bool> claimed_;
};

template <typename Handler>
void scan_options(std::span<const std::string> options, Handler&& handle, ClaimedOptions* claimed = nullptr) {
    for (size_t i = 0; i < options.size();) {
        const std::string* next = i + 1 < options.size() ? &options[i + 1] : nullptr;
        const size_t used = handle(std::string_view(options[i]), next);
        if (claimed && used > 0) claimed->claim(i, used);
        i += std::max<size_t>(used, 1);
    }
}

// The first bad value of a command's scans, as the text after "error: ", and the notes on
// values that were changed, as the texts after "note: ".
class OptionErrors {
public:
    void bad_value(std::string_view name, std::string_view expects, const std::string* value);
    void changed(std::string note) { notes_.push_back(std::move(note)); }
    // A value that parsed but cannot be used (a key file that holds no key), as its whole text.
    void refuse(std::string text) {
        if (!first_) first_ = std::move(text);
    }
    [[nodiscard]] const std::optional<std::string>& first() const { return first_; }
    [[nodiscard]] const std::vector<std::string>& notes() const { return notes_; }

private:
    std::optional<std::string> first_;
    std::vector<std::string> notes_;
};

// An option whose value must parse: 2 when it parsed and was applied; otherwise the bad value
// is noted and consumed with the name (the name alone when the line ends), so it is not
// reported again as an unknown option.
template <typename Parse, typename Apply>
size_t checked_option(std::string_view name, std::string_view expects, const std::string* next, Parse&& parse,
                      Apply&& apply, OptionErrors& errors) {
    if (next) {
        if (auto value = parse(*next)) {
            apply(*value);
            return 2;
        }
    }
    errors.bad_value(name, expects, next);
    return next ? 2 : 1;
}

[[nodiscard]] bool looks_like_option(std::string_view element);

// An unclaimed "--help" or "-h" among the elements.
[[nodiscard]] bool asks_for_help(std::span<const std::string> unclaimed);

// The elements that look like options and that no scan claimed, in list order.
[[nodiscard]] std::vector<std::string> unclaimed_options(std::span<const std::string> options,
                                                         const ClaimedOptions& claimed);

// The elements that do not look like options and that no scan claimed, in list order.
[[nodiscard]] std::vector<std::string> unclaimed_words(std::span<const std::string> options,
                                                       const ClaimedOptions& claimed);

// "warning: unknown option '{}' ignored\n" for each, on `err`.
void warn_unknown_options(std::ostream& err, std::span<const std::string> unknown);
// For a command that takes no options there: "warning: unknown option '{}' ignored\n" for an
// option, "warning: unexpected argument '{}' ignored\n" for any other word.
void warn_ignored_arguments(std::ostream& err, std::span<const std::string> arguments);
// "note: {}\n" for each, on `err`.
void write_notes(std::ostream& err, std::span<const std::string> notes);

// Option values that would exhaust the machine, bounded before anything starts.
// A thread count above 4 × the logical processors becomes that bound, with one note line.
[[nodiscard]] uint64_t bound_thread_count(uint64_t threads, uint64_t logical_processors, std::ostream& err);
// A ring slot count above the model's layer count becomes the layer count (at least 1).
[[nodiscard]] uint64_t bound_ring_slots(uint64_t ring_slots, uint64_t layer_count);
// The note on that bound, or nothing when `ring_slots` was kept.
[[nodiscard]] std::optional<std::string> ring_slots_note(uint64_t ring_slots, uint64_t layer_count);

}  // namespace halvoren
