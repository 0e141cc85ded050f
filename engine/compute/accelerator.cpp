/*
 * Chooses by weight type alone whether a product may go to the GPU; a type not listed is refused,
 * including new ones.
 */
#include "engine/compute/accelerator.h"

namespace halvoren {

bool gpu_matmul_type(GgmlType type) {
    switch (type) {
        case GgmlType::F32:
        case GgmlType::F16:
        case GgmlType::Q4_0:
        case GgmlType::Q5_0:
        case GgmlType::Q5_1:
        case GgmlType::Q8_0:
        case GgmlType::Q4_K:
        case GgmlType::Q5_K:
        case GgmlType::Q6_K: return true;
        default: return false;
    }
}

}  // namespace halvoren
