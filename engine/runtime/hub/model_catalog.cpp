/*
 * Holds the fixed table of models the hub offers, and finds a row by file name, by id or display
 * name, or by exact id. Each lookup walks the table from the top and hands back a pointer to the
 * first matching row, or null. The last three values of a row describe the vision projector and
 * belong together: local name, address and size in bytes, or two nullopt and 0 for a model without
 * one. The array length is written out, so adding or removing a row means changing 19 as well; a
 * number too large would leave blank rows at the end.
 */
#include "engine/runtime/hub/model_catalog.h"

#include "engine/runtime/hub/hub_text.h"

namespace halvoren {

// Download addresses: the file in its repository on the public model hub. The local file name
// is the catalog's own; a projector may be stored under another name upstream.

const std::array<CatalogEntry, 19> MODEL_CATALOG{{
    {"smollm2-135m", "SmolLM2 135M Instruct", "SmolLM2-135M-Instruct-Q4_K_M.gguf", "edge", "llama", "135M", "Q4_K_M",
     "https://huggingface.co/bartowski/SmolLM2-135M-Instruct-GGUF/resolve/main/SmolLM2-135M-Instruct-Q4_K_M.gguf",
     "Ultra-Lite Edge • Instant on any 2–4 GB RAM PC",
     "Edge Ultra-Ringan • Pantas pada mana-mana PC 2–4 GB RAM",
     105400000, std::nullopt, std::nullopt, 0},
    {"gemma3-270m", "Gemma 3 270M Instruct", "gemma-3-270m-it-Q4_K_M.gguf", "edge", "gemma3", "270M", "Q4_K_M",
     "https://huggingface.co/unsloth/gemma-3-270m-it-GGUF/resolve/main/gemma-3-270m-it-Q4_K_M.gguf",
     "Google Edge Micro • Ultra-fast on-device text & classification",
     "Google Edge Mikro • Sangat pantas untuk teks & klasifikasi setempat",
     253115424, std::nullopt, std::nullopt, 0},
    {"qwen3-0.6b", "Qwen3 0.6B", "Qwen3-0.6B-Q4_K_M.gguf", "edge", "qwen3", "0.6B", "Q4_K_M",
     "https://huggingface.co/unsloth/Qwen3-0.6B-GGUF/resolve/main/Qwen3-0.6B-Q4_K_M.gguf",
     "Latest Qwen3 Edge • Fast reasoning & chat on 4 GB RAM",
     "Qwen3 Edge Terkini • Penaakulan & sembang pantas pada 4 GB RAM",
     396705472, std::nullopt, std::nullopt, 0},
    {"qwen2.5-0.5b", "Qwen2.5 0.5B Instruct", "Qwen2.5-0.5B-Instruct-Q4_K_M.gguf", "edge", "qwen2", "0.5B", "Q4_K_M",
     "https://huggingface.co/bartowski/Qwen2.5-0.5B-Instruct-GGUF/resolve/main/Qwen2.5-0.5B-Instruct-Q4_K_M.gguf",
     "Compact Edge Assistant • Everyday 4 GB+ RAM laptops",
     "Pembantu Edge Padat • Sesuai untuk laptop biasa 4 GB+ RAM",
     416000000, std::nullopt, std::nullopt, 0},
    {"gemma3-1b", "Gemma 3 1B Instruct", "google_gemma-3-1b-it-Q4_K_M.gguf", "edge", "gemma3", "1.0B", "Q4_K_M",
     "https://huggingface.co/bartowski/google_gemma-3-1b-it-GGUF/resolve/main/google_gemma-3-1b-it-Q4_K_M.gguf",
     "Google Gemma 3 Edge • 140+ languages on 4–8 GB RAM laptops",
     "Google Gemma 3 Edge • 140+ bahasa pada laptop 4–8 GB RAM",
     806058496, std::nullopt, std::nullopt, 0},
    {"llama3.2-1b", "Llama 3.2 1B Instruct", "Llama-3.2-1B-Instruct-Q4_K_M.gguf", "edge", "llama", "1.2B", "Q4_K_M",
     "https://huggingface.co/bartowski/Llama-3.2-1B-Instruct-GGUF/resolve/main/Llama-3.2-1B-Instruct-Q4_K_M.gguf",
     "Meta Edge Compact • Fast English reasoning on 4–8 GB RAM",
     "Meta Edge Padat • Penaakulan Inggeris pantas pada 4–8 GB RAM",
     808000000, std::nullopt, std::nullopt, 0},
    {"smolvlm-256m", "SmolVLM 256M Vision", "SmolVLM-256M-Instruct-Q8_0.gguf", "vision", "llama", "256M + SigLIP", "Q8_0 + F16",
     "https://huggingface.co/ggml-org/SmolVLM-256M-Instruct-GGUF/resolve/main/SmolVLM-256M-Instruct-Q8_0.gguf",
     "Ultra-Lite Vision • Image Q&A & captioning on any 2–4 GB RAM PC",
     "Vision Ultra-Ringan • Soal jawab gambar pada mana-mana PC 2–4 GB RAM",
     175054528, "mmproj-SmolVLM-256M-Instruct-f16.gguf",
     "https://huggingface.co/ggml-org/SmolVLM-256M-Instruct-GGUF/resolve/main/mmproj-SmolVLM-256M-Instruct-f16.gguf",
     190031616},
    {"smolvlm2-500m", "SmolVLM2 500M Vision", "SmolVLM2-500M-Video-Instruct-Q8_0.gguf", "vision", "llama", "500M + SigLIP", "Q8_0 + F16",
     "https://huggingface.co/ggml-org/SmolVLM2-500M-Video-Instruct-GGUF/resolve/main/SmolVLM2-500M-Video-Instruct-Q8_0.gguf",
     "Edge Multimodal Vision • OCR, screenshots & document understanding",
     "Vision Multimodal Edge • OCR, tangkapan skrin & pemahaman dokumen",
     436808704, "mmproj-SmolVLM2-500M-Video-Instruct-f16.gguf",
     "https://huggingface.co/ggml-org/SmolVLM2-500M-Video-Instruct-GGUF/resolve/main/mmproj-SmolVLM2-500M-Video-Instruct-f16.gguf",
     199470624},
    {"embeddinggemma-300m", "EmbeddingGemma 300M", "embeddinggemma-300M-Q8_0.gguf", "embedding", "gemma-embedding", "300M", "Q8_0",
     "https://huggingface.co/ggml-org/embeddinggemma-300M-GGUF/resolve/main/embeddinggemma-300M-Q8_0.gguf",
     "Google Edge Embedding • RAG & vector search (POST /v1/embeddings)",
     "Google Edge Embedding • RAG & carian vektor (POST /v1/embeddings)",
     333590944, std::nullopt, std::nullopt, 0},
    {"qwen3-embedding-0.6b", "Qwen3 Embedding 0.6B", "Qwen3-Embedding-0.6B-Q8_0.gguf", "embedding", "qwen3", "0.6B", "Q8_0",
     "https://huggingface.co/Qwen/Qwen3-Embedding-0.6B-GGUF/resolve/main/Qwen3-Embedding-0.6B-Q8_0.gguf",
     "SOTA Multilingual Embedding • 100+ langs RAG & semantic search",
     "Embedding Pelbagai Bahasa Terkini • RAG 100+ bahasa & carian semantik",
     639150592, std::nullopt, std::nullopt, 0},
    {"qwen3-1.7b", "Qwen3 1.7B", "Qwen3-1.7B-Q4_K_M.gguf", "latest", "qwen3", "1.7B", "Q4_K_M",
     "https://huggingface.co/unsloth/Qwen3-1.7B-GGUF/resolve/main/Qwen3-1.7B-Q4_K_M.gguf",
     "Latest Qwen3 • Fluent BM/EN + Coding • Ideal for 4–8 GB VRAM/RAM",
     "Qwen3 Terkini • Fasih BM/EN + Kod • Ideal untuk 4–8 GB VRAM/RAM",
     1107409472, std::nullopt, std::nullopt, 0},
    {"deepseek-r1-1.5b", "DeepSeek-R1 Distill 1.5B", "DeepSeek-R1-Distill-Qwen-1.5B-Q4_K_M.gguf", "latest", "qwen2", "1.5B", "Q4_K_M",
     "https://huggingface.co/bartowski/DeepSeek-R1-Distill-Qwen-1.5B-GGUF/resolve/main/DeepSeek-R1-Distill-Qwen-1.5B-Q4_K_M.gguf",
     "DeepSeek-R1 Reasoning • Step-by-step math & logic on laptops",
     "Penaakulan DeepSeek-R1 • Matematik & logik langkah demi langkah",
     1117321312, std::nullopt, std::nullopt, 0},
    {"gemma3-4b", "Gemma 3 4B Vision", "gemma-3-4b-it-Q4_K_M.gguf", "vision", "gemma3", "4.0B + SigLIP", "Q4_K_M + F16",
     "https://huggingface.co/unsloth/gemma-3-4b-it-GGUF/resolve/main/gemma-3-4b-it-Q4_K_M.gguf",
     "Google Gemma 3 4B Multimodal • Vision + 140+ languages daily driver",
     "Google Gemma 3 4B Multimodal • Vision + 140+ bahasa kegunaan harian",
     2489894016, "mmproj-gemma-3-4b-it-F16.gguf",
     "https://huggingface.co/unsloth/gemma-3-4b-it-GGUF/resolve/main/mmproj-F16.gguf",
     851251328},
    {"qwen3-4b", "Qwen3 4B", "Qwen3-4B-Q4_K_M.gguf", "latest", "qwen3", "4.0B", "Q4_K_M",
     "https://huggingface.co/unsloth/Qwen3-4B-GGUF/resolve/main/Qwen3-4B-Q4_K_M.gguf",
     "Latest Qwen3 4B • Best daily driver for 6 GB VRAM / 8–16 GB RAM",
     "Qwen3 4B Terkini • Pilihan harian terbaik untuk 6 GB VRAM / 8–16 GB RAM",
     2497281312, std::nullopt, std::nullopt, 0},
    {"deepseek-r1-7b", "DeepSeek-R1 Distill 7B", "DeepSeek-R1-Distill-Qwen-7B-Q4_K_M.gguf", "latest", "qwen2", "7.6B", "Q4_K_M",
     "https://huggingface.co/bartowski/DeepSeek-R1-Distill-Qwen-7B-GGUF/resolve/main/DeepSeek-R1-Distill-Qwen-7B-Q4_K_M.gguf",
     "DeepSeek-R1 7B • Deep reasoning & coding (8 GB VRAM or 16 GB RAM)",
     "DeepSeek-R1 7B • Penaakulan mendalam & kod (8 GB VRAM / 16 GB RAM)",
     4683073248, std::nullopt, std::nullopt, 0},
    {"qwen3-8b", "Qwen3 8B", "Qwen3-8B-Q4_K_M.gguf", "latest", "qwen3", "8.2B", "Q4_K_M",
     "https://huggingface.co/unsloth/Qwen3-8B-GGUF/resolve/main/Qwen3-8B-Q4_K_M.gguf",
     "Latest Qwen3 8B • Pro BM/EN fluency, coding & deep analysis",
     "Qwen3 8B Terkini • Kefasihan BM/EN tahap pro, kod & analisis",
     5027784512, std::nullopt, std::nullopt, 0},
    {"deepseek-r1-14b", "DeepSeek-R1 Distill 14B", "DeepSeek-R1-Distill-Qwen-14B-Q4_K_M.gguf", "frontier", "qwen2", "14.8B", "Q4_K_M",
     "https://huggingface.co/bartowski/DeepSeek-R1-Distill-Qwen-14B-GGUF/resolve/main/DeepSeek-R1-Distill-Qwen-14B-Q4_K_M.gguf",
     "Heavy Reasoning 14B • Needs 16–32 GB RAM or 3-Tier NVMe Stream",
     "Penaakulan Berat 14B • Perlukan 16–32 GB RAM atau Aliran 3-Tier NVMe",
     8988109984, std::nullopt, std::nullopt, 0},
    {"qwen3-30b-a3b-moe", "Qwen3 30B-A3B (MoE)", "Qwen3-30B-A3B-Q4_K_M.gguf", "frontier", "qwen3moe", "30B (3B active)", "Q4_K_M",
     "https://huggingface.co/unsloth/Qwen3-30B-A3B-GGUF/resolve/main/Qwen3-30B-A3B-Q4_K_M.gguf",
     "Sparse MoE Flagship • 30B knowledge, 3B active via Smart LRU Cache",
     "MoE Jarang Terkini • Ilmu 30B, aktif 3B menerusi Smart LRU Cache",
     18556686912, std::nullopt, std::nullopt, 0},
    {"kimi-dev-72b", "Kimi-Dev 72B (Moonshot AI)", "moonshotai_Kimi-Dev-72B-Q3_K_M.gguf", "frontier", "qwen2", "72B", "Q3_K_M",
     "https://huggingface.co/bartowski/moonshotai_Kimi-Dev-72B-GGUF/resolve/main/moonshotai_Kimi-Dev-72B-Q3_K_M.gguf",
     "Moonshot Frontier 72B SWE • Workstation / 3-Tier NVMe Streaming",
     "Moonshot Frontier 72B SWE • Stesen Kerja / Aliran 3-Tier NVMe",
     37698725312, std::nullopt, std::nullopt, 0},
}};

// Finds the row whose local file name equals the given one, ASCII case ignored. The whole name has
// to match: "qwen3-4b-q4_k_m.gguf" finds the qwen3-4b row, while "Qwen3-4B-Q8_0.gguf" finds
// nothing, as another quantisation is another file. Pass a bare file name, since a folder in front
// prevents the match. The scan of local models uses this to set catalog_id, and
// find_mmproj_for_model uses it to learn the projector's name, so renaming a file in the table
// breaks both links for copies already on disk.
const CatalogEntry* find_catalog_by_filename(std::string_view file_name) {
    // The loop variable has to stay a reference, because its address is returned. With a plain
    // copy the pointer would refer to a local that is gone after the return. As it stands, it
    // points into the constant table, so the caller does not free it.
    for (const auto& e : MODEL_CATALOG)
        if (hub::equals_ignore_ascii_case(e.filename, file_name)) return &e;
    // Null is an ordinary answer here, meaning a model the user obtained elsewhere. Callers test
    // for it before reading a row; scan_local_models then simply leaves catalog_id unset.
    return nullptr;
}

// Accepts either form a person may type, ASCII case ignored: "QWEN3-4B" matches the id and "qwen3
// 4b" the display name of the same row. File names are not tried, and blanks around the text are
// not removed.
const CatalogEntry* find_catalog_by_id_or_name(std::string_view model_name) {
    // Both fields are tested on one row before the next, so row order decides, not id before name.
    // In this table the ids have no spaces and the display names do, so no id can equal a name; a
    // new row should keep that difference, or an earlier row's name could hide a later row's id.
    for (const auto& e : MODEL_CATALOG)
        if (hub::equals_ignore_ascii_case(e.id, model_name) || hub::equals_ignore_ascii_case(e.name, model_name))
            return &e;
    // Part of a name is not enough: "qwen3" alone ends here although several ids begin with it, so
    // the caller gets null and not an arbitrary one of them.
    return nullptr;
}

// The strict lookup, for ids that come from the table itself, such as the catalog_id set by
// scan_local_models. Bytes must be equal, so "Qwen3-4B" gives null here while
// find_catalog_by_id_or_name accepts it.
const CatalogEntry* find_catalog_by_id(std::string_view id) {
    // Ids have to stay unique, as a second row with the same id could not be reached through this
    // loop. Changing an id also makes copies of the old value, kept by a caller, find nothing.
    for (const auto& e : MODEL_CATALOG)
        if (e.id == id) return &e;
    // An id that is not in the table ends here, so the result has to be checked before use.
    return nullptr;
}

}  // namespace halvoren
