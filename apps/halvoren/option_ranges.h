// The range of every numeric option of every command, in one table: each command's scan
// looks its numeric options up here, so a name accepts the same values wherever it is given.
// A value outside the range stops the command with status 2 and "error: {name} expects
// {range}, got '{value}'" (option_scan.h); numbers must be finite. What a command then
// changes within the range (a count bounded by the machine or the model) gets a note there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apps/halvoren/option_scan.h"

namespace halvoren {

enum class OptionNumber { Count, Real };

struct OptionRange {
    std::string_view name;
    OptionNumber kind = OptionNumber::Count;
    double min = 0;  // inclusive, unless above_min
    double max = std::numeric_limits<double>::infinity();
    bool above_min = false;
    std::string_view expects = {};  // the range in words, when the generic text would say less
};

// Every entry, for the tests that walk them.
[[nodiscard]] std::span<const OptionRange> option_ranges();
// The entry of `name`; a numeric option without one is a fault of the program (abort).
[[nodiscard]] const OptionRange& option_range(std::string_view name);
// "a positive integer", "an integer from 0 to 65535", "a number from 0 to 1", "a number above 0", ...
[[nodiscard]] std::string range_text(const OptionRange& range);

[[nodiscard]] std::optional<uint64_t> count_in_range(const OptionRange& range, std::string_view text);
[[nodiscard]] std::optional<double> real_in_range(const OptionRange& range, std::string_view text);

// A count option of the table: 2 when the value is in range and was applied, else as checked_option.
template <typename Apply>
size_t count_option(std::string_view name, const std::string* next, Apply&& apply, OptionErrors& errors) {
    const OptionRange& range = option_range(name);
    return checked_option(
        name, range_text(range), next, [&](std::string_view text) { return count_in_range(range, text); }, apply,
        errors);
}

// A real-number option of the table.
template <typename Apply>
size_t real_option(std::string_view name, const std::string* next, Apply&& apply, OptionErrors& errors) {
    const OptionRange& range = option_range(name);
    return checked_option(
        name, range_text(range), next, [&](std::string_view text) { return real_in_range(range, text); }, apply,
        errors);
}

enum class TextValue {
    Name,  // a path, a host, a key: an option in its place ("--api-key --port 0") is refused
    Free,  // a prompt: any text that is not blank, "-h" included
};

// A text option: a value that is missing or blank, or for a Name an option of its own, is
// refused like a bad number.
template <typename Apply>
size_t text_option(std::string_view name, std::string_view expects, const std::string* next, Apply&& apply,
                   OptionErrors& errors, TextValue kind = TextValue::Name) {
    const auto parse = [kind](std::string_view text) -> std::optional<std::string_view> {
        if (text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return std::nullopt;
        if (kind == TextValue::Name && looks_like_option(text)) return std::nullopt;
        return text;
    };
    return checked_option(name, expects, next, parse, apply, errors);
}

}  // namespace halvoren
