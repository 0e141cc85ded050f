// Stand-in for the layout's TensorRole until engine/core provides it.
#pragma once

#include <cstdint>

namespace halvoren {

enum class TensorRole : uint8_t {
    AttnNorm, AttnQ, AttnK, AttnV, AttnQkv, AttnQNorm, AttnKNorm, AttnOutput, AttnPostNorm,
    FfnNorm, FfnPostNorm, FfnGate, FfnUp, FfnDown, FfnGateInp, FfnExpert, FfnSharedExpert, Other,
};

}  // namespace halvoren
