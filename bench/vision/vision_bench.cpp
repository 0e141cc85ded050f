// Vision input benchmark:
//   - our inflate against zlib's on the same streams (output MB/s, ratio_to_zlib);
//   - PNG decoding against libpng (Mpixel/s, ratio_to_libpng);
//   - VisionProjector::encode_image on a synthetic 12-block, width-768, grid-27 Q8_0
//     projector: the rate of its products (engine flop counter over its product time)
//     against the engine's batched Q8_0 product of the same shape measured in this run
//     (ratio_to_batched), and the share of the call spent in products.
// HALVOREN_BENCH_THREADS sets the engine's threads (default 3: the machine is shared).
#include <benchmark/benchmark.h>
#include <png.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/compute/compute_engine.h"
#include "engine/compute/kernels/quantize_q8_0.h"
#include "engine/runtime/vision/image_input.h"
#include "engine/runtime/vision/vision_projector.h"
#include "engine/runtime/vision/zlib_inflate.h"
#include "tests/engine/runtime/vision/projector_builder.h"

namespace {

using namespace halvoren;

// The engine is a static built once, so the variable takes effect only if it is set before the
// first use of engine().
uint64_t bench_threads() {
    if (const char* v = std::getenv("HALVOREN_BENCH_THREADS")) return std::strtoull(v, nullptr, 10);
    return 3;
}

// Filtered-PNG-like bytes: smooth rows with noise, flat areas and some text.
std::vector<uint8_t> image_like(size_t width, size_t height, uint32_t seed) {
    // Each row is one filter byte followed by width * 3 colour bytes, the layout PNG compresses,
    // so png_file can use the result as image data directly. At 1920 x 1080 that is 5761 * 1080 =
    // 6,221,880 bytes.
    std::mt19937 gen(seed);
    std::vector<uint8_t> raw;
    raw.reserve((width * 3 + 1) * height);
    for (size_t y = 0; y < height; ++y) {
        // Cycles through the five PNG filter types, 0 to 4, so a decoder has to undo each of them.
        raw.push_back(static_cast<uint8_t>(y % 5));
        for (size_t x = 0; x < width * 3; ++x) {
            // Cells are 96 bytes (32 pixels) wide and 32 rows high, and every third one along a
            // row or column is flat. At y = 0, x = 0 is flat and x = 96 is not; at y = 64, x = 96
            // gives 1 + 2 = 3 and is flat.
            const bool flat = ((x / 96) + (y / 32)) % 3 == 0;
            raw.push_back(flat ? 0 : static_cast<uint8_t>((x * 3 + y) / 7 + gen() % 6));
        }
    }
    return raw;
}

// Window bits of 15 select the zlib wrapper, which both uncompress and a PNG's IDAT chunk expect.
// The buffer has deflateBound's size, so one call with Z_FINISH can take the whole input;
// afterwards it is cut to the bytes written.
std::vector<uint8_t> compress(const std::vector<uint8_t>& raw, int level, int strategy) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy);
    std::vector<uint8_t> out(deflateBound(&z, raw.size()));
    z.next_in = const_cast<Bytef*>(raw.data());
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct Stream {
    std::vector<uint8_t> raw;
    std::vector<uint8_t> packed;
};

// Each level's stream is made once and then shared by both inflate benchmarks. Adding to a
// std::map does not move its other entries, so references returned earlier stay valid.
const Stream& stream_for(int level) {
    static std::map<int, Stream> streams;
    auto it = streams.find(level);
    if (it == streams.end()) {
        Stream s;
        s.raw = image_like(1920, 1080, 1);
        s.packed = compress(s.raw, level, Z_DEFAULT_STRATEGY);
        it = streams.emplace(level, std::move(s)).first;
    }
    return it->second;
}

// A level not measured yet reads as 0, which BM_InflateOurs takes as a sign to leave out the
// ratio, for instance when a filter skipped the zlib run.
double& zlib_rate(int level) {
    static std::map<int, double> r;
    return r[level];
}

void BM_InflateZlib(benchmark::State& state) {
    const Stream& s = stream_for(static_cast<int>(state.range(0)));
    std::vector<uint8_t> out(s.raw.size());
    double best = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        uLongf n = out.size();
        if (uncompress(out.data(), &n, s.packed.data(), s.packed.size()) != Z_OK) state.SkipWithError("zlib");
        benchmark::DoNotOptimize(out.data());
        // Keeps the fastest iteration, which is less disturbed by other load than an average. The
        // rate counts output bytes, not compressed ones.
        best = std::max(best, s.raw.size() / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.raw.size()));
    zlib_rate(static_cast<int>(state.range(0))) = best;
}

void BM_InflateOurs(benchmark::State& state) {
    const int level = static_cast<int>(state.range(0));
    const Stream& s = stream_for(level);
    double best = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto out = zlib_inflate(s.packed);
        // The time is taken before the comparison with the raw bytes, so the ratio covers
        // inflating alone. The library's own time, and with it bytes_per_second, includes the
        // comparison.
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!out || *out != s.raw) state.SkipWithError("inflate mismatch");
        best = std::max(best, s.raw.size() / secs);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.raw.size()));
    if (zlib_rate(level) > 0) state.counters["ratio_to_zlib"] = best / zlib_rate(level);
}

// Writes the smallest set of chunks for a readable image: the signature, IHDR, one IDAT holding
// the whole zlib stream, and IEND.
std::vector<uint8_t> png_file(size_t width, size_t height) {
    const std::vector<uint8_t> raw = image_like(width, height, 2);
    const std::vector<uint8_t> packed = compress(raw, 6, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
        const auto n = static_cast<uint32_t>(data.size());
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
        // Marks the start of the type field, because a chunk's CRC covers type and data but not
        // the length before them.
        const size_t at = out.size();
        out.insert(out.end(), type, type + 4);
        out.insert(out.end(), data.begin(), data.end());
        const auto crc = static_cast<uint32_t>(crc32(0, out.data() + at, static_cast<uInt>(out.size() - at)));
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(crc >> s));
    };
    std::vector<uint8_t> ihdr;
    for (uint32_t v : {static_cast<uint32_t>(width), static_cast<uint32_t>(height)}) {
        for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<uint8_t>(v >> s));
    }
    // Bit depth 8 and colour type 2 (RGB) match the three bytes per pixel of image_like; the zeros
    // are the standard compression and filter methods and no interlacing. With width and height
    // this makes the 13 bytes IHDR must have.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    chunk("IHDR", ihdr);
    chunk("IDAT", packed);
    chunk("IEND", {});
    return out;
}

const std::vector<uint8_t>& bench_png() {
    static const std::vector<uint8_t> png = png_file(1920, 1080);
    return png;
}

double& libpng_rate() {
    static double r = 0;
    return r;
}

void BM_PngLibpng(benchmark::State& state) {
    const std::vector<uint8_t>& png = bench_png();
    std::vector<uint8_t> pixels(1920 * 1080 * 3);
    double best = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) state.SkipWithError("libpng");
        // Set between the two calls because the begin call fills in the file's own format, and the
        // finish call converts to whatever stands here.
        image.format = PNG_FORMAT_RGB;
        // A row stride of 0 means tightly packed rows, which is what the 1920 * 1080 * 3 buffer
        // holds.
        if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) state.SkipWithError("libpng");
        best = std::max(best, 1920.0 * 1080 / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    libpng_rate() = best;
    state.counters["Mpixel/s"] = best / 1e6;
}

void BM_PngOurs(benchmark::State& state) {
    const std::vector<uint8_t>& png = bench_png();
    double best = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto image = decode_image_bytes(png);
        if (!image) state.SkipWithError("decode");
        benchmark::DoNotOptimize(image->pixels.data());
        best = std::max(best, 1920.0 * 1080 / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["Mpixel/s"] = best / 1e6;
    if (libpng_rate() > 0) state.counters["ratio_to_libpng"] = best / libpng_rate();
}

// ---- encode_image ----------------------------------------------------------------------

constexpr uint32_t kWidth = 768, kFfn = 3072, kPatch = 14, kGrid = 27;

// One engine serves all benchmarks and its counters keep running, so each user takes a snapshot
// before and after and works with the difference.
ComputeEngine& engine() {
    static ComputeEngine e(ComputeConfig{.threads = bench_threads()});
    return e;
}

// The synthetic projector's folder, removed when the benchmark exits.
struct BenchDir {
    std::string path;
    BenchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "halvoren_vision_bench_XXXXXX").string();
        // mkdtemp replaces the X's in the string itself, so `pattern` holds the real name only
        // after the call. On failure `path` stays empty and the destructor removes nothing.
        if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~BenchDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

const std::string& projector_path() {
    // Being static, the folder outlives every benchmark that opens the file in it and is removed
    // at normal process exit.
    static BenchDir bench_dir;
    static const std::string path = [] {
        const std::string& dir = bench_dir.path;
        testing::ProjectorConfig c;
        c.type = "idefics3";
        c.image_size = kGrid * kPatch;
        c.patch_size = kPatch;
        c.scale = 3;
        c.d = kWidth;
        c.heads = 12;
        c.blocks = 12;
        c.ffn = kFfn;
        c.hidden = kWidth;
        c.weight_type = testing::ggml_id::kQ8_0;
        testing::ProjectorBuilder b(9);
        b.tower(c);
        return b.write(dir + "/mmproj-bench.gguf");
    }();
    return path;
}

double& batched_rate() {
    static double r = 0;
    return r;
}

// The tower's products as the engine runs them: 729 rows through 768 x 768 and
// 768 x 3072 Q8_0 weights.
void BM_BatchedQ8Product(benchmark::State& state) {
    const uint64_t n = kGrid * kGrid;
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> dist(-1, 1);
    std::vector<float> w(uint64_t{kFfn} * kWidth);
    for (float& v : w) v = dist(gen);
    // Q8_0 packs 32 values into a 34-byte block: 3072 * 768 = 2,359,296 weights make 73,728
    // blocks, or 2,506,752 bytes.
    std::vector<uint8_t> q(w.size() / 32 * 34);
    (void)quantize_f32_to_q8_0(w, q);
    // Sized for the widest case, 729 rows of 3072 values; the narrower products use a leading part
    // of it.
    std::vector<float> x(n * kFfn);
    for (float& v : x) v = dist(gen);
    std::vector<float> out(n * kFfn);
    const ComputeCounters before = engine().counters();
    // All three products share the same packed weights. The square one takes the first quarter of
    // the bytes, since 768 * 768 is a quarter of 3072 * 768.
    for (auto _ : state) {
        // Up (768 -> 3072), down (3072 -> 768) and a square one, as in a block.
        (void)engine().matmul(q, GgmlType::Q8_0, kFfn, kWidth, std::span<const float>(x).first(n * kWidth), n, out);
        (void)engine().matmul(q, GgmlType::Q8_0, kWidth, kFfn, x, n, std::span<float>(out).first(n * kWidth));
        (void)engine().matmul(std::span<const uint8_t>(q).first(q.size() / 4), GgmlType::Q8_0, kWidth, kWidth,
                              std::span<const float>(x).first(n * kWidth), n, std::span<float>(out).first(n * kWidth));
    }
    const ComputeCounters after = engine().counters();
    // Operations per nanosecond are the same number as GFLOP/s: 2e9 operations in 1e9 ns give 2.
    batched_rate() = double(after.flops - before.flops) / double(after.compute_nanos - before.compute_nanos);
    state.counters["GFLOP/s"] = batched_rate();
}

void BM_EncodeImage(benchmark::State& state) {
    // Opened outside the loop, so loading the projector is not part of the measured encode.
    auto projector = VisionProjector::open(projector_path());
    if (!projector) {
        state.SkipWithError(projector.error().message().c_str());
        return;
    }
    RgbImage image{640, 480, std::vector<uint8_t>(640 * 480 * 3)};
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>(i * 7 / 3);
    const ComputeCounters before = engine().counters();
    // Summed over the iterations, not the best of them, because the counter difference below also
    // covers all of them.
    double wall = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto rows = projector->encode_image(engine(), image, kWidth);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The expected 81 tokens are (27 / 3) squared: the patch grid reduced by the scale of 3 in
        // each direction.
        if (!rows || rows->token_count != 81) state.SkipWithError("encode");
    }
    const ComputeCounters after = engine().counters();
    const double rate = double(after.flops - before.flops) / double(after.compute_nanos - before.compute_nanos);
    state.counters["product_GFLOP/s"] = rate;
    // Product time in seconds over the time spent in encode_image: 0.9 s of products in a 1.2 s
    // call gives 0.75.
    state.counters["product_share"] = double(after.compute_nanos - before.compute_nanos) / 1e9 / wall;
    if (batched_rate() > 0) state.counters["ratio_to_batched"] = rate / batched_rate();
}

// Registration order matters: each reference runs before the benchmark that divides by its rate,
// or the ratio would be missing.
BENCHMARK(BM_InflateZlib)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateOurs)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngLibpng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngOurs)->Unit(benchmark::kMillisecond);
// The fixed counts here and below keep the library from repeating these long runs to find an
// iteration count of its own.
BENCHMARK(BM_BatchedQ8Product)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EncodeImage)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
