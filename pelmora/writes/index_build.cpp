#include "pelmora/writes/index_build.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <queue>

#include <unistd.h>

#include <fmt/format.h>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/btree_build.h"
#include "pelmora/btree/index_bucket.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/writes/row_writes.h"
#include "pelmora/state/text_scan.h"
#include "pelmora/writes/write_support.h"

namespace pelmora::exec_detail {

namespace {

// Past this many bytes of keys and their sort entries a sorted run goes to the temporary
// file: the run's whole memory, whatever the keys' size (small keys make many entries).
constexpr size_t kRunBytes = 8u << 20;
// Read buffer of each run while the runs are merged, and the write buffer of a spill.
constexpr size_t kReadBuffer = 64u << 10;

// The temporary file lives and dies with this process: native byte order.
template <typename T>
void put(unsigned char* at, T v) {
    std::memcpy(at, &v, sizeof v);
}
template <typename T>
T get(const unsigned char* at) {
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using TempFile = std::unique_ptr<std::FILE, FileCloser>;

DbError temp_error(const char* what) {
    return DbError::io(platform::OsError{errno, std::string("index build temporary file: ") + what});
}

// One key of the table: its hash, row id, whether every term was non-NULL, and the key value
// as a one-value record.
struct SortedKey {
    uint64_t hash = 0;
    uint64_t row_id = 0;
    bool non_null = false;
    Bytes value;
};

// Keys in scan order go in; they come out ordered by hash, scan order kept among equal hashes.
class KeySorter {
public:
    DbResult<void> add(uint64_t hash, uint64_t row_id, bool non_null, const Value& value) {
        // Both buffers are reserved at their most once: pages they never reach are never
        // touched, and neither grows by copying itself.
        if (run_.capacity() == 0) {
            run_.reserve(kRunBytes / sizeof(Entry) + 1);
            arena_.reserve(kRunBytes);
        }
        const size_t at = arena_.size();
        if (auto r = encode_record_into(std::span<const Value>(&value, 1), scratch_); !r) return r;
        if (scratch_.size() >= (size_t{1} << 31)) return std::unexpected(DbError::internal("Index key of 2 GiB or more"));
        if (at + scratch_.size() + (run_.size() + 1) * sizeof(Entry) > kRunBytes && !run_.empty())
            if (auto r = spill(); !r) return r;
        const size_t off = arena_.size();
        arena_.insert(arena_.end(), scratch_.begin(), scratch_.end());
        run_.push_back(Entry{hash, row_id, static_cast<uint32_t>(off), static_cast<uint32_t>(scratch_.size()),
                             non_null});
        return {};
    }

    // Calls f(const SortedKey&) for every key in order.
    template <typename F>
    DbResult<void> drain(F&& f) {
        sort_run();
        if (!file_) {
            SortedKey k;
            for (const Entry& e : run_) {
                k.hash = e.hash;
                k.row_id = e.row_id;
                k.non_null = e.non_null;
                k.value.assign(arena_.begin() + e.off, arena_.begin() + e.off + e.len);
                if (auto r = f(k); !r) return r;
            }
            return {};
        }
        if (auto r = spill(); !r) return r;
        if (std::fflush(file_.get()) != 0) return std::unexpected(temp_error("write"));
        // Merge: runs are in scan order, so the lower run wins among equal hashes. Each run is
        // read through a buffer of its own.
        struct Head {
            SortedKey key;
            size_t run;
            RunReader reader;
        };
        std::vector<Head> heads;
        for (size_t i = 0; i < runs_.size(); ++i)
            heads.push_back(Head{{}, i, RunReader{runs_[i].offset, runs_[i].count, Bytes(kReadBuffer), 0, 0}});
        auto later = [&](size_t a, size_t b) {
            const auto& x = heads[a].key;
            const auto& y = heads[b].key;
            return x.hash != y.hash ? x.hash > y.hash : heads[a].run > heads[b].run;
        };
        std::priority_queue<size_t, std::vector<size_t>, decltype(later)> queue(later);
        for (size_t i = 0; i < heads.size(); ++i) {
            auto got = next(heads[i].key, heads[i].reader);
            if (!got) return std::unexpected(got.error());
            if (*got) queue.push(i);
        }
        while (!queue.empty()) {
            const size_t i = queue.top();
            queue.pop();
            if (auto r = f(heads[i].key); !r) return r;
            auto got = next(heads[i].key, heads[i].reader);
            if (!got) return std::unexpected(got.error());
            if (*got) queue.push(i);
        }
        return {};
    }

private:
    struct Entry {
        uint64_t hash;
        uint64_t row_id;
        uint32_t off;  // in the arena, which a run keeps below 4 GiB
        uint32_t len : 31;
        uint32_t non_null : 1;
    };
    struct Run {
        uint64_t offset;
        uint64_t count;
    };

    // Among equal hashes the keys keep their scan order, which their arena offsets follow; the
    // sort works in place.
    void sort_run() {
        std::sort(run_.begin(), run_.end(), [](const Entry& a, const Entry& b) {
            return a.hash != b.hash ? a.hash < b.hash : a.off < b.off;
        });
    }

    DbResult<void> spill() {
        if (run_.empty()) return {};
        if (!file_) {
            file_.reset(std::tmpfile());
            if (!file_) return std::unexpected(temp_error("create"));
        }
        sort_run();
        if (std::fseek(file_.get(), 0, SEEK_END) != 0) return std::unexpected(temp_error("seek"));
        const long start = std::ftell(file_.get());
        if (start < 0) return std::unexpected(temp_error("tell"));
        // Keys go out through a buffer of their own, a write call per buffer and not per key.
        out_.clear();
        auto write_out = [&]() -> bool {
            const bool ok = std::fwrite(out_.data(), 1, out_.size(), file_.get()) == out_.size();
            out_.clear();
            return ok;
        };
        for (const Entry& e : run_) {
            unsigned char head[21];
            put<uint64_t>(head, e.hash);
            put<uint64_t>(head + 8, e.row_id);
            head[16] = e.non_null ? 1 : 0;
            put<uint32_t>(head + 17, static_cast<uint32_t>(e.len));
            out_.insert(out_.end(), head, head + sizeof head);
            out_.insert(out_.end(), arena_.begin() + static_cast<std::ptrdiff_t>(e.off),
                        arena_.begin() + static_cast<std::ptrdiff_t>(e.off + e.len));
            if (out_.size() >= kReadBuffer && !write_out()) return std::unexpected(temp_error("write"));
        }
        if (!out_.empty() && !write_out()) return std::unexpected(temp_error("write"));
        runs_.push_back(Run{static_cast<uint64_t>(start), run_.size()});
        run_.clear();
        arena_.clear();
        return {};
    }

    // Where a run is read from: the file offset of what the buffer does not hold yet.
    struct RunReader {
        uint64_t offset;
        uint64_t left;  // keys still to read
        Bytes buffer;
        size_t at, end;
    };

    // Copies the run's next n bytes to `out`, refilling its buffer from the file.
    DbResult<void> take(RunReader& r, unsigned char* out, size_t n) {
        while (n > 0) {
            if (r.at == r.end) {
                const ssize_t got = ::pread(::fileno(file_.get()), r.buffer.data(), r.buffer.size(),
                                            static_cast<off_t>(r.offset));
                if (got <= 0) return std::unexpected(temp_error("read"));
                r.offset += static_cast<uint64_t>(got);
                r.at = 0;
                r.end = static_cast<size_t>(got);
            }
            const size_t k = std::min(n, r.end - r.at);
            std::memcpy(out, r.buffer.data() + r.at, k);
            r.at += k;
            out += k;
            n -= k;
        }
        return {};
    }

    // Reads the run's next key into `k`; false when the run is done.
    DbResult<bool> next(SortedKey& k, RunReader& r) {
        if (r.left == 0) return false;
        unsigned char head[21];
        if (auto t = take(r, head, sizeof head); !t) return std::unexpected(t.error());
        k.hash = get<uint64_t>(head);
        k.row_id = get<uint64_t>(head + 8);
        k.non_null = head[16] != 0;
        const uint32_t len = get<uint32_t>(head + 17);
        k.value.resize(len);
        if (auto t = take(r, k.value.data(), len); !t) return std::unexpected(t.error());
        --r.left;
        return true;
    }

    std::vector<Entry> run_;
    Bytes arena_, scratch_, out_;
    TempFile file_;
    std::vector<Run> runs_;
};

std::string join_terms(const std::vector<std::string>& terms) {
    std::string out;
    for (size_t i = 0; i < terms.size(); ++i) out += (i ? ", " : "") + terms[i];
    return out;
}

}  // namespace

DbResult<void> build_index_tree(EngineState& state, Pager& pager, const TableDef& table, const IndexDef& def,
                                const std::vector<std::string>& terms) {
    KeySorter sorter;
    ColumnNames names = table_column_names(table);
    // One row for the whole scan: each record decodes into the storage the last one left.
    Row row(names, {});
    // A key of one term naming a column is that column's value (the first column of that
    // name, as index_key_for finds it), read where it lies.
    std::optional<size_t> column_key;
    if (terms.size() == 1)
        for (size_t i = 0; i < names->size() && !column_key; ++i)
            if (exec_text::ieq((*names)[i], terms[0])) column_key = i;
    auto scan = btree_scan_all(pager, table.root_page, [&](uint64_t id, std::span<const uint8_t> payload) -> DbResult<bool> {
        if (auto r = decode_row_values(payload, names->size(), row.values); !r) return std::unexpected(r.error());
        auto holds = index_predicate_holds(state, pager, def, row);
        if (!holds) return std::unexpected(holds.error());
        if (!*holds) return true;
        if (column_key) {
            const Value& v = row.values[*column_key];
            if (v.is_null()) return true;
            if (auto r = sorter.add(stable_hash_of(v), id, true, v); !r) return std::unexpected(r.error());
            return true;
        }
        auto key = index_key_for(row, terms);
        if (!key) return true;
        if (auto r = sorter.add(stable_hash_of(key->value), id, key->all_non_null, key->value); !r)
            return std::unexpected(r.error());
        return true;
    });
    if (!scan) return std::unexpected(scan.error());

    SortedTreeBuilder builder(pager, def.root_page);
    IndexBucket bucket;
    uint64_t bucket_hash = 0;
    std::vector<Value> values;
    auto flush = [&]() -> DbResult<void> {
        if (bucket.entries.empty()) return {};
        auto bytes = encode_index_bucket(bucket);
        if (!bytes) return std::unexpected(bytes.error());
        bucket.entries.clear();
        return builder.add(bucket_hash, *bytes);
    };
    auto grouped = sorter.drain([&](const SortedKey& k) -> DbResult<void> {
        if (k.hash != bucket_hash || bucket.entries.empty()) {
            if (auto r = flush(); !r) return r;
            bucket_hash = k.hash;
        }
        if (auto d = decode_record(k.value, {}, values); !d) return std::unexpected(d.error());
        if (values.empty()) return std::unexpected(DbError::internal("Index build lost a key value"));
        if (def.unique && k.non_null) {
            if (auto ids = bucket.find(values.front()); ids && !ids->empty())
                return std::unexpected(DbError::constraint(fmt::format(
                    "UNIQUE index '{}' failed: duplicate key in {}({})", def.name, def.table, join_terms(terms))));
        }
        bucket.insert(values.front(), k.row_id);
        return {};
    });
    if (!grouped) return grouped;
    if (auto r = flush(); !r) return r;
    return builder.finish();
}

}  // namespace pelmora::exec_detail
