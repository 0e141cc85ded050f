// TokenSink: the caller's streaming callback. It is handed one text piece at a time and
// answers true to go on or false to stop. Every piece is non-empty, whole UTF-8 (an
// unfinished sequence is held back until it completes) and arrives in generation order on
// the thread that runs the generation, between two forwards; a sink must not touch the
// model runtime. A sink is borrowed by one generation for its whole length.
//
// Generation routines take the sink as a template parameter. The collecting form passes
// CollectingSink, which takes every piece and always answers go on, so it never ends a
// generation with SinkRefused.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>

namespace halvoren {

template <typename S>
concept TokenSink = requires(S& sink, std::string_view piece) {
    { sink(piece) } -> std::convertible_to<bool>;
};

struct CollectingSink {
    static constexpr bool kCollecting = true;
    bool operator()(std::string_view) const { return true; }
};

// True for the collecting form, so a routine can skip sink-only work.
template <typename S>
inline constexpr bool is_collecting_sink_v = std::is_same_v<std::remove_cvref_t<S>, CollectingSink>;

}  // namespace halvoren
