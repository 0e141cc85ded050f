/*
 * Tests the bench-compute command from its parts up to the finished program. The first tests call
 * option parsing, device choice, text formatting, weight block building and size checks directly,
 * with expected values written out. The binary tests run the program and match its exit status,
 * standard output and standard error, and one compares printed checksums with products computed
 * here. The output patterns leave timings and the SIMD name open because they vary by machine, but
 * they require a run that reports no CUDA device.
 */
#include "apps/halvoren/bench_compute_command.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>

#include "apps/halvoren/bench_compute_rows.h"
#include "apps/halvoren/gpu_texts.h"
#include "engine/compute/kernels/dequantize.h"
#include "engine/compute/kernels/quantize_q8_0.h"
#include "tests/apps/halvoren/program_run.h"

namespace halvoren {
namespace {

using Args = std::vector<std::string>;
constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(BenchComputeOptions, Rules) {
    struct Case {
        Args args;
        uint64_t rows, cols, iters, threads;
        Args unknown;
    };
    // Columns round up to a multiple of 256 (1000 to 1024, 257 to 512), while rows are only raised
    // to at least 256, so 300 stays. A value that does not parse, such as "-5" or "1x", leaves the
    // earlier setting alone, and a final option without a value is ignored. Only words starting
    // with dashes are reported as unknown: "9" and "verbose" are not.
    const Case cases[] = {
        {{}, 2048, 2048, 10, 0, {}},
        {{"--cols", "1000", "--rows", "100", "--iters", "1"}, 256, 1024, 1, 0, {}},
        {{"--rows", "300", "--cols", "256", "--threads", "+3"}, 300, 256, 10, 3, {}},
        {{"--cols", "257", "--rows", "1", "--cols", "-5"}, 256, 512, 10, 0, {}},
        {{"--iters", "1x", "--row", "9", "verbose", "--threads"}, 2048, 2048, 10, 0, {"--row"}},
    };
    for (const auto& c : cases) {
        const auto o = parse_bench_compute_options(c.args);
        const std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(o.rows, c.rows) << what;
        EXPECT_EQ(o.cols, c.cols) << what;
        EXPECT_EQ(o.iters, c.iters) << what;
        EXPECT_EQ(o.threads, c.threads) << what;
        EXPECT_EQ(o.unknown_options, c.unknown) << what;
        EXPECT_FALSE(o.cols_overflow);
    }
    // The value is 2^64 - 1; the next multiple of 256 is 2^64, which no longer fits in 64 bits,
    // hence the separate flag.
    EXPECT_TRUE(parse_bench_compute_options(Args{"--cols", "18446744073709551615"}).cols_overflow);
}

TEST(SelectPreferredGpu, Table) {
    // The type numbers are Vulkan's: 1 integrated, 2 discrete, 3 virtual, 4 CPU.
    const auto dev = [](const char* name, uint32_t type, uint64_t gib) {
        return VulkanDeviceInfo{.device_name = name, .vram_bytes = gib * kGiB, .vendor_id = 0x10DE, .device_type = type};
    };
    struct Case {
        const char* what;
        std::vector<VulkanDeviceInfo> devices;
        std::optional<size_t> chosen;
    };
    // Discrete devices outrank the rest whatever their memory, then more memory wins, and a full
    // tie goes to the later entry. Types other than discrete do not rank among themselves, so the
    // last case picks index 2 from three devices of 2 GiB.
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"one", {dev("a", 1, 4)}, 0},
        {"discrete 8 GiB beats integrated 16 GiB", {dev("igpu", 1, 16), dev("dgpu", 2, 8)}, 1},
        {"in either order", {dev("dgpu", 2, 8), dev("igpu", 1, 16)}, 0},
        {"equal discrete keys: the later one", {dev("first", 2, 8), dev("second", 2, 8)}, 1},
        {"more memory among discrete", {dev("big", 2, 24), dev("small", 2, 8)}, 0},
        {"no discrete: most memory", {dev("cpu", 4, 2), dev("igpu", 1, 3), dev("virt", 3, 1)}, 1},
        {"equal non-discrete keys: the last", {dev("a", 1, 2), dev("b", 4, 2), dev("c", 3, 2)}, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(select_preferred_gpu(c.devices), c.chosen) << c.what;
}

TEST(GpuTexts, CudaAndVulkan) {
    // Without a device the text carries the reason given, or "unavailable" when there is none.
    EXPECT_EQ(cuda_text(std::nullopt, std::string("no-cuda")), "none (no-cuda)");
    EXPECT_EQ(cuda_text(std::nullopt, std::nullopt), "none (unavailable)");
    EXPECT_EQ(cuda_text(CudaDeviceFacts{"NVIDIA GeForce RTX 3060", 12 * kGiB}, std::nullopt),
              "NVIDIA GeForce RTX 3060 (12.00 GiB VRAM, PTX JIT Active)");
    EXPECT_EQ(vulkan_text(std::nullopt), "none");
    EXPECT_EQ(vulkan_text(std::vector<VulkanDeviceInfo>{}), "none");
    // Only the preferred device is described. The integrated one is listed first and has twice the
    // memory, so neither position nor size alone would give the expected text.
    const std::vector<VulkanDeviceInfo> devices = {
        {.device_name = "Intel(R) UHD Graphics", .vram_bytes = 16 * kGiB, .vendor_id = 0x8086, .device_type = 1},
        {.device_name = "AMD Radeon RX 6600", .vram_bytes = 8 * kGiB, .vendor_id = 0x1002, .device_type = 2,
         .compute_queue_family = 1}};
    EXPECT_EQ(vulkan_text(devices), "AMD Radeon RX 6600 [AMD] (8.00 GiB VRAM, Queue 1)");
    // The last two ids belong to none of the named vendors and check the fallback, including an id
    // of 0.
    const std::pair<uint32_t, const char*> vendors[] = {{0x10DE, "NVIDIA"}, {0x1002, "AMD"},      {0x8086, "Intel"},
                                                        {0x106B, "Apple"},  {0x5143, "Qualcomm"}, {0x13B5, "ARM"},
                                                        {0x10005, "Other"}, {0, "Other"}};
    for (const auto& [id, text] : vendors) EXPECT_EQ(vulkan_vendor_text(id), text) << id;
}

TEST(BenchComputeRows, BlockImages) {
    // 512 weights make two blocks of 256 for the K formats, so offsets in the second block are
    // covered too.
    const std::vector<float> w = bench_weight_source(512);
    auto q4k = bench_weight_row(GgmlType::Q4_K, w);
    ASSERT_TRUE(q4k.has_value());
    // Two blocks of 144 bytes. The last byte of each has k = 139: 7 + 4309 = 4316, and 4316 mod 64
    // is 28.
    ASSERT_EQ(q4k->size(), 288u);
    // d, dmin, then (7 + 31k) mod 64 from byte 4 of every block.
    for (size_t block : {0u, 144u}) {
        EXPECT_EQ((*q4k)[block + 0], 0x1F);
        EXPECT_EQ((*q4k)[block + 1], 0x25);
        EXPECT_EQ((*q4k)[block + 2], 0x1F);
        EXPECT_EQ((*q4k)[block + 3], 0x21);
        EXPECT_EQ((*q4k)[block + 4], 7);
        EXPECT_EQ((*q4k)[block + 5], 38);
        EXPECT_EQ((*q4k)[block + 143], (7 + 31 * 139) % 64);
    }
    auto q2k = bench_weight_row(GgmlType::Q2_K, w);
    ASSERT_TRUE(q2k.has_value());
    EXPECT_EQ((*q2k)[1], 28);
    // Q2_K has its scale pair at the end of the block: bytes 80 and 83 repeat the values of bytes
    // 0 and 3 in Q4_K.
    EXPECT_EQ((*q2k)[80], 0x1F);
    EXPECT_EQ((*q2k)[83], 0x21);
    auto q8k = bench_weight_row(GgmlType::Q8_K, w);
    ASSERT_TRUE(q8k.has_value());
    // Two blocks of 292 bytes: a 4-byte scale, 256 signed values and 32 bytes of block sums, so
    // byte 291 is the last of the first block's sums.
    EXPECT_EQ(q8k->size(), 584u);
    // The row is held as unsigned bytes, so the cast brings back the sign.
    EXPECT_EQ(static_cast<int8_t>((*q8k)[4]), -40);     // (5 + 0) mod 90 - 45
    EXPECT_EQ(static_cast<int8_t>((*q8k)[4 + 6]), -28);  // (5 + 102) mod 90 - 45
    EXPECT_EQ((*q8k)[291], 0);                          // block sums left 0
    auto mx = bench_weight_row(GgmlType::MXFP4, w);
    ASSERT_TRUE(mx.has_value());
    // 16 blocks of 32 weights, each one exponent byte and 16 bytes of packed pairs.
    EXPECT_EQ(mx->size(), 16u * 17u);
    // Byte 17 opens the second block. The 3 after it shows that the pattern restarts in each
    // block; counted along the row it would be 3 + 13 * 16 = 211.
    EXPECT_EQ((*mx)[17], 124);
    EXPECT_EQ((*mx)[18], 3);
    EXPECT_EQ((*mx)[33], (3 + 13 * 15) % 256);
}

TEST(BenchComputeSizes, OverflowAndMemoryGiveTheConfigurationError) {
    // 2^32 * 2^32 * 4 bytes is 2^66, so the message can only be right if the product is formed in
    // more than 64 bits.
    BenchComputeOptions huge = parse_bench_compute_options(Args{"--rows", "4294967296", "--cols", "4294967296"});
    auto sizes = bench_compute_sizes(huge);
    ASSERT_FALSE(sizes.has_value());
    EXPECT_EQ(sizes.error(),
              "invalid compute configuration: bench-compute matrix of 73786976294838206464 bytes does not fit in memory");
    // The columns round up to 2^64, and 2^64 * 256 * 4 = 2^74 is the size expected, so an
    // overflowed column count must still be reported in full.
    BenchComputeOptions wide = parse_bench_compute_options(Args{"--cols", "18446744073709551615", "--rows", "256"});
    ASSERT_FALSE(bench_compute_sizes(wide).has_value());
    EXPECT_EQ(bench_compute_sizes(wide).error(),
              "invalid compute configuration: bench-compute matrix of 18889465931478580854784 bytes does not fit in "
              "memory");
    // rows × cols near 2^128: the byte count has more digits than any 128-bit number.
    BenchComputeOptions widest =
        parse_bench_compute_options(Args{"--cols", "18446744073709551615", "--rows", "18446744073709551615"});
    // Rows are not rounded, so the figure is (2^64 - 1) * 2^64 * 4 = 2^130 - 2^66, not an even
    // 2^130.
    EXPECT_EQ(bench_compute_sizes(widest).error(),
              "invalid compute configuration: bench-compute matrix of 1361129467683753853779711453432234639360 bytes "
              "does not fit in memory");

    BenchComputeOptions small = parse_bench_compute_options(Args{"--rows", "256", "--cols", "256", "--iters", "1"});
    auto fits = bench_compute_sizes(small);
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ(fits->largest_matrix_bytes, 256u * 256u * 4u);
    std::ostringstream out, err;
    // One byte short of the peak must be refused. The limit is the peak, yet the message names the
    // largest matrix, 256 * 256 * 4 = 262144 bytes.
    auto done = run_bench_compute_report(small, fits->peak_bytes - 1, out, err, false);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "invalid compute configuration: bench-compute matrix of 262144 bytes does not fit in memory");
    EXPECT_EQ(out.str(), "");  // nothing allocated, nothing printed
}

double checksum_of(const std::string& out, const std::string& label) {
    // The label must start a line and be followed by a space before the colon, so "Q8_0" cannot
    // match the "Q8_0x16:" line.
    const std::regex line("\n  " + label + " +: .*\\(checksum=(-?[0-9]+\\.[0-9]{3})\\)\n");
    std::smatch m;
    // NAN makes every EXPECT_NEAR fail, so a missing line cannot pass as a checksum.
    if (!std::regex_search(out, m, line)) return NAN;
    return std::stod(m[1]);
}

TEST(BenchComputeBinary, SmallRunReportsEveryLineAndTrueChecksums) {
    const auto run = testing::run_halvoren({"bench-compute", "--cols", "1000", "--rows", "100", "--iters", "1",
                                            "--threads", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Adjusted sizes are announced on standard error, which keeps standard output to the report.
    // The whole text is compared, so any further note fails the test.
    EXPECT_EQ(run.err, "note: --cols 1000 is not a multiple of 256 (the largest quantisation block); using 1024\n"
                       "note: --rows 100 is below 256, the fewest rows the benchmark measures; using 256\n");
    std::string pattern =
        "Halvoren Compute Benchmark \\| SIMD: (x86_64 AVX-512|x86_64 AVX2\\+FMA|Scalar-Unrolled) \\| Threads: 2 \\| CUDA: none \\([^)]*\\) "
        "\\| Vulkan: .* \\| WGSL: 8\n"
        "Matrix     : 256 x 1024 \\| 1 iteration\\(s\\) per quantization\n";
    const std::string figures = " *[0-9]+\\.[0-9]{2} ms/op \\| +[0-9]+\\.[0-9]{2} GiB/s eff\\. weight BW \\| +[0-9]+\\.[0-9]{2} GFLOP/s";
    // Names are padded to six characters to line up the colons, and their order here is the order
    // the report must use.
    for (const char* name : {"Q4_0  ", "Q8_0  ", "Q2_K  ", "Q3_K  ", "Q4_K  ", "Q6_K  ", "Q8_K  ", "IQ4_NL", "MXFP4 ",
                             "F32   "}) {
        pattern += std::string("  ") + name + " : " + figures + " \\(checksum=-?[0-9]+\\.[0-9]{3}\\)\n";
    }
    pattern +=
        "  Q8_0x16: +[0-9]+\\.[0-9]{2} ms/batch \\([0-9]+\\.[0-9]{2} ms/tok\\) \\| +[0-9]+\\.[0-9]{2} GFLOP/s batched "
        "prefill GEMM\n"
        "  Q8xQ8i : " + figures + " AVX2 vpmaddubsw int8 \\(checksum=-?[0-9]+\\.[0-9]{3}\\)\n";
    // regex_match must consume the entire output, so an extra, missing or reordered line fails.
    EXPECT_TRUE(std::regex_match(run.out, std::regex(pattern))) << run.out;

    // Every row is the same, so y[0] is the row's product with x, here in double precision.
    const std::vector<float> x = bench_input_vector(1024);
    const std::vector<float> w = bench_weight_source(1024);
    double f32 = 0;
    for (size_t i = 0; i < x.size(); ++i) f32 += static_cast<double>(x[i]) * static_cast<double>(w[i]);
    // 1024 weights are 32 blocks of 32, each 34 bytes: a 2-byte scale and 32 signed bytes.
    std::vector<uint8_t> q8(32 * 34);
    ASSERT_TRUE(quantize_f32_to_q8_0(w, q8).has_value());
    std::vector<float> wq(1024);
    // Going through the quantised form and back gives the reference the same rounding loss as the
    // weights the program multiplies.
    ASSERT_TRUE(dequantize_row(q8, GgmlType::Q8_0, wq).has_value());
    double q8_0 = 0;
    for (size_t i = 0; i < x.size(); ++i) q8_0 += static_cast<double>(x[i]) * static_cast<double>(wq[i]);
    // The printed value has three decimals, so rounding alone can cost 0.0005; the rest of the
    // margin is for float summation.
    EXPECT_NEAR(checksum_of(run.out, "F32"), f32, 1e-3);
    EXPECT_NEAR(checksum_of(run.out, "Q8_0"), q8_0, 1e-3);
    // The int8 product quantises x as well: close to, not equal to, the Q8_0 figure.
    EXPECT_NEAR(checksum_of(run.out, "Q8xQ8i"), q8_0, 0.05 * std::abs(q8_0) + 0.1);
}

TEST(BenchComputeBinary, BoundsAndErrors) {
    // A thread count that would exhaust the machine is bounded with one warning line.
    const auto many = testing::run_halvoren({"bench-compute", "--rows", "256", "--cols", "256", "--iters", "1",
                                             "--threads", "100000"});
    EXPECT_EQ(many.status, 0);
    std::smatch m;
    // The processor count depends on the machine, so both numbers are captured and only their
    // ratio is checked: 8 processors must give 32 threads.
    ASSERT_TRUE(std::regex_match(many.err, m,
                                 std::regex("note: --threads 100000 is more than 4 x ([0-9]+) logical processors; "
                                            "using ([0-9]+)\n")))
        << many.err;
    EXPECT_EQ(std::stoull(m[2]), 4 * std::stoull(m[1]));
    // The report has to show the bounded count, not the one asked for.
    EXPECT_NE(many.out.find("| Threads: " + m[2].str() + " |"), std::string::npos) << many.out;

    // The same size error as in the direct test, now seen from outside: exit status 1, an "error:
    // " prefix and no report at all.
    const auto huge = testing::run_halvoren({"bench-compute", "--rows", "4294967296", "--cols", "4294967296"});
    EXPECT_EQ(huge.status, 1);
    EXPECT_EQ(huge.out, "");
    EXPECT_EQ(huge.err,
              "error: invalid compute configuration: bench-compute matrix of 73786976294838206464 bytes does not fit in "
              "memory\n");
    // Fits in 64 bits, not in this machine's memory: 2^20 x 2^20 x 4 bytes = 4 TiB.
    const auto big = testing::run_halvoren({"bench-compute", "--rows", "1048576", "--cols", "1048576"});
    EXPECT_EQ(big.status, 1);
    EXPECT_EQ(big.err,
              "error: invalid compute configuration: bench-compute matrix of 4398046511104 bytes does not fit in memory\n");
}

}  // namespace
}  // namespace halvoren
