// The model hub document served for GET "/api/models/local": the models folder, the disk its
// model files take, every local model with fit advice, the whole catalog with install state
// and fit advice, and the download state. Compact JSON from fixed templates; never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/runtime/hub/hardware_profile.h"

namespace halvoren {

// `download_status_json` is the download object as the gateway renders it under its download
// lock; it is placed as is under "download".
[[nodiscard]] std::string render_model_hub_json(const HardwareProfile& hardware, std::string_view download_status_json);

// Bytes of the models folder's own files ending in ".gguf" or ".gguf.part" (any case),
// saturating; 0 when the folder cannot be listed. Sub-folders are not counted.
[[nodiscard]] uint64_t models_dir_disk_bytes();

}  // namespace halvoren
