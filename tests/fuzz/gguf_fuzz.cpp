// The GGUF reader over any bytes: header, metadata and tensor table are parsed with the
// default limits; nothing crashes, and what parses is self-consistent. The model-size
// checks then run over what parsed, as a load runs them before it allocates.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "engine/core/gguf_model.h"
#include "engine/core/model_layout.h"
#include "engine/core/model_size_check.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader takes a file: an anonymous one in memory, opened by its /proc name.
    static const int fd = memfd_create("gguf_fuzz", 0);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    auto model = halvoren::GgufModel::open("/proc/self/fd/" + std::to_string(fd));
    if (!model) {
        (void)model.error().message();
        return 0;
    }
    FUZZ_CHECK(model->tensors.size() == model->tensor_count);
    for (const auto& t : model->tensors) FUZZ_CHECK(model->find_tensor(t.name) != nullptr);
    (void)halvoren::ModelArchMeta::from_gguf(*model);
    const auto layout = halvoren::ModelLayout::from_gguf(*model);
    if (auto mismatch = halvoren::find_model_size_mismatch(*model, layout)) {
        FUZZ_CHECK(!mismatch->key.empty());
        FUZZ_CHECK(mismatch->declared > mismatch->found || mismatch->key.ends_with(".embedding_length"));
        (void)mismatch->message();
    }
    if (auto over = halvoren::find_resident_tensor_overclaim(*model)) FUZZ_CHECK(over->declared > over->found);
    return 0;
}
