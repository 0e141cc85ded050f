// SQLite file reader: header, pages, the table B-tree walk, overflow chains and records.
//
// Map: header and pages; varints; record values and text decoding; cells and the walk;
// schema and table rows; the scan.
#include "pelmora/lakehouse/sqlite_reader.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "pelmora/lakehouse/lake_reader.h"
#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

// Real table trees are a handful of levels deep; a deeper walk is a damaged file.
constexpr int kMaxTreeDepth = 64;
// Bounds the pages followed for a single payload; a chain that loops is caught earlier by its set
// of visited pages.
constexpr uint64_t kMaxOverflowPages = 1000000;

DbError corrupt(std::string text) { return DbError::corrupted(std::move(text)); }

// SQLite stores fixed-width integers with the most significant byte first. These two do no bounds
// check, so the caller must know that the bytes are there.
uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// ---- record values and text decoding ----

void append_utf16(std::string& out, std::span<const uint8_t> b, bool big_endian) {
    const size_t units = b.size() / 2;  // an odd last byte is ignored
    auto unit = [&](size_t i) -> uint32_t {
        return big_endian ? uint32_t(b[2 * i]) << 8 | b[2 * i + 1] : uint32_t(b[2 * i + 1]) << 8 | b[2 * i];
    };
    for (size_t i = 0; i < units; ++i) {
        const uint32_t u = unit(i);
        // A high surrogate followed by a low one forms a single code point: D83D DE00 gives
        // 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra ++i steps over the low half.
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
            const uint32_t lo = unit(i + 1);
            if (lo >= 0xDC00 && lo < 0xE000) {
                platform::append_utf8(out, static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
                ++i;
                continue;
            }
        }
        // A surrogate without its partner becomes U+FFFD. One unit is used up, so the unit after
        // it is still decoded on its own.
        platform::append_utf8(out, (u >= 0xD800 && u < 0xE000) ? U'\uFFFD' : static_cast<char32_t>(u));
    }
}

// Decoding has no failure result: bad input is replaced, so one damaged string does not end the
// scan.
Value decode_text(std::span<const uint8_t> b, SqliteTextEncoding enc) {
    std::string out;
    if (enc == SqliteTextEncoding::Utf8) {
        const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
        if (platform::is_valid_utf8(s)) return Value::text(std::string(s));
        for (size_t pos = 0; pos < s.size();) {
            const size_t n = platform::utf8_sequence_length(s, pos);
            if (n == 0) {
                // Each bad byte gives one U+FFFD (these three bytes in UTF-8) and the walk resumes
                // at the next byte, so "a\xFF\xFEb" becomes a, two replacements, b.
                out += "\xEF\xBF\xBD";
                ++pos;
            } else {
                out.append(s.substr(pos, n));
                pos += n;
            }
        }
        return Value::text(std::move(out));
    }
    append_utf16(out, b, enc == SqliteTextEncoding::Utf16Be);
    return Value::text(std::move(out));
}

// A record is a header followed by a body. The header holds its own length and then one type
// number per column; the body holds the values in the same order, without separators, so a value
// is found only by adding up the sizes before it.
DbResult<std::vector<Value>> parse_record(std::span<const uint8_t> payload, SqliteTextEncoding enc) {
    auto h = sqlite_read_varint(payload);
    if (!h) return std::unexpected(h.error());
    const uint64_t header_len = h->first;
    // The header length counts its own varint, so it cannot be smaller than that. The upper bound
    // keeps the subspans and `left` below from wrapping.
    if (header_len > payload.size() || header_len < h->second)
        return std::unexpected(corrupt("Invalid SQLite record header length"));
    std::vector<uint64_t> types;
    size_t at = h->second;
    while (at < header_len) {
        // The span ends with the header, so a damaged type number cannot run on into the body.
        auto t = sqlite_read_varint(payload.subspan(at, static_cast<size_t>(header_len) - at));
        if (!t) return std::unexpected(t.error());
        types.push_back(t->first);
        at += t->second;
    }
    static constexpr const char* kTruncated[] = {
        "", "Truncated i8 in SQLite record", "Truncated i16 in SQLite record", "Truncated i24 in SQLite record",
        "Truncated i32 in SQLite record", "Truncated i48 in SQLite record", "Truncated i64 in SQLite record",
        "Truncated f64 in SQLite record"};
    // Indexed by type number: types 5 and 6 take 6 and 8 bytes, so the width is not simply the
    // type.
    static constexpr size_t kIntBytes[] = {0, 1, 2, 3, 4, 6, 8};
    std::vector<Value> values;
    values.reserve(types.size());
    size_t pos = static_cast<size_t>(header_len);
    for (const uint64_t t : types) {
        // `pos` never passes the end, because each branch checks its size against `left` before
        // advancing.
        const size_t left = payload.size() - pos;
        if (t >= 1 && t <= 7) {
            const size_t n = t == 7 ? 8 : kIntBytes[t];
            if (n > left) return std::unexpected(corrupt(kTruncated[t]));
            uint64_t u = 0;
            for (size_t i = 0; i < n; ++i) u = u << 8 | payload[pos + i];
            pos += n;
            if (t == 7) {
                values.push_back(Value::real(std::bit_cast<double>(u)));
            } else {
                // For the single byte 0xFE, u is 254 and the shift is 56: moving it to the top and
                // back down gives -2. Eight bytes give a shift of 0.
                const unsigned shift = static_cast<unsigned>(64 - 8 * n);  // sign-extend from n bytes
                values.push_back(Value::integer(static_cast<int64_t>(u << shift) >> shift));
            }
        } else if (t == 8 || t == 9) {
            // The type alone carries the value 0 or 1, and the body holds no bytes for it.
            values.push_back(Value::integer(t == 9 ? 1 : 0));
        } else if (t >= 12) {
            // Even types are blobs and odd ones text, with the length folded in: 16 is a blob of 2
            // bytes, 19 a text of 3, 13 an empty text. The length stays 64 bits wide until it has
            // been compared with `left`.
            const uint64_t n = (t - (t % 2 == 0 ? 12 : 13)) / 2;
            if (n > left)
                return std::unexpected(corrupt(t % 2 == 0 ? "Truncated BLOB in SQLite record"
                                                          : "Truncated TEXT in SQLite record"));
            const auto bytes = payload.subspan(pos, static_cast<size_t>(n));
            pos += static_cast<size_t>(n);
            if (t % 2 == 0) values.push_back(Value::blob(std::vector<uint8_t>(bytes.begin(), bytes.end())));
            else values.push_back(decode_text(bytes, enc));
        } else {
            values.emplace_back();  // 0, 10, 11
        }
    }
    return values;
}

// ---- cells and the walk ----

// The payload of the leaf cell at `offset`: its local part, then its overflow chain.
DbResult<std::vector<uint8_t>> read_cell_payload(const SqliteFile& f, std::span<const uint8_t> page, uint64_t page_no,
                                                 size_t offset, uint64_t payload_len) {
    // These are the SQLite format's rules for how much of a table leaf's payload stays on its
    // page; another split would read the wrong bytes. sqlite_parse_header() leaves at least 512 -
    // 255 = 257 usable bytes, so the subtractions do not wrap.
    const uint64_t u = f.usable_size;
    const uint64_t x = u - 35;
    const int64_t m_signed = static_cast<int64_t>((u - 12) * 32 / 255) - 23;
    const uint64_t m = m_signed < 0 ? 0 : static_cast<uint64_t>(m_signed);
    uint64_t local = payload_len;
    if (payload_len > x) {
        // With 4096 usable bytes, x is 4061 and m is 489. A payload of 5000 gives k = 489 + 4511 %
        // 4092 = 908, which fits, and the other 4092 bytes fill one overflow page exactly. A
        // payload of 4500 gives k = 4500, above x, so 489 bytes stay local.
        const uint64_t k = m + (payload_len - m) % (u - 4);
        local = k <= x ? k : m;
    }
    if (offset + local > page.size())
        return std::unexpected(corrupt(fmt::format("SQLite cell payload overflows page {}", page_no)));
    // A payload longer than the file cannot be real, and is not allocated.
    if (payload_len > f.bytes.size())
        return std::unexpected(corrupt(fmt::format("SQLite cell payload on page {} is longer than the file", page_no)));
    std::vector<uint8_t> out(page.begin() + static_cast<ptrdiff_t>(offset),
                             page.begin() + static_cast<ptrdiff_t>(offset + local));
    if (local == payload_len) return out;
    if (offset + local + 4 > page.size()) return std::unexpected(corrupt("Missing SQLite overflow page pointer"));
    out.reserve(static_cast<size_t>(payload_len));
    // The four bytes after the local part name the first overflow page.
    uint64_t next = be32(page.data() + offset + local);
    std::unordered_set<uint64_t> chain;
    while (out.size() < payload_len) {
        if (next == 0)
            return std::unexpected(corrupt(fmt::format("SQLite overflow chain of page {} ends before its payload", page_no)));
        if (chain.size() >= kMaxOverflowPages) return std::unexpected(corrupt("SQLite overflow chain exceeded safety limit"));
        if (!chain.insert(next).second)
            return std::unexpected(corrupt(fmt::format("Cycle detected in SQLite overflow chain at page {}", next)));
        auto ov = sqlite_page(f, next);
        if (!ov) return std::unexpected(ov.error());
        // An overflow page starts with the number of the next one, leaving u - 4 bytes for
        // content. The last page gives just what is still missing, and its own next number is then
        // not looked at.
        const uint64_t take = std::min<uint64_t>(u - 4, payload_len - out.size());
        out.insert(out.end(), ov->begin() + 4, ov->begin() + 4 + static_cast<ptrdiff_t>(take));
        next = be32(ov->data());
    }
    return out;
}

DbError pointer_out_of_page(uint64_t page_no) {
    return corrupt(fmt::format("SQLite cell pointer array runs past page {}", page_no));
}

// sqlite_page() would also refuse such a page; checking here lets the error name the parent that
// points to it.
DbResult<void> check_child(const SqliteFile& f, uint64_t child, uint64_t page_no) {
    if (child == 0 || child > f.page_count())
        return std::unexpected(corrupt(fmt::format("SQLite child page {} on page {} is outside the file ({} pages)", child,
                                                   page_no, f.page_count())));
    return {};
}

}  // namespace

// ---- header and pages ----

DbResult<SqliteFile> sqlite_parse_header(std::vector<uint8_t> bytes, std::string path) {
    // The magic is 16 bytes with its closing NUL, and the NUL is compared too. The size test comes
    // first because the fields below are read from the first 100 bytes.
    static constexpr char kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
    if (bytes.size() < 100 || std::memcmp(bytes.data(), kMagic, 16) != 0)
        return std::unexpected(corrupt("Invalid SQLite database header (expected 'SQLite format 3')"));
    const uint32_t raw = be16(bytes.data() + 16);
    // A two-byte field cannot hold 65536, so the format writes 1 for it.
    const uint32_t page_size = raw == 1 ? 65536 : raw;
    if (page_size < 512 || !std::has_single_bit(page_size))
        return std::unexpected(corrupt(fmt::format("Invalid SQLite page size: {}", raw)));
    SqliteFile f;
    f.path = std::move(path);
    f.page_size = page_size;
    // Byte 20 counts the bytes reserved at the end of each page. Payload splits use the usable
    // size, while page positions use the full one.
    f.usable_size = page_size - bytes[20];
    const uint32_t enc = be32(bytes.data() + 56);
    // Values other than 2 and 3 are read as UTF-8.
    f.text_encoding = enc == 2 ? SqliteTextEncoding::Utf16Le : enc == 3 ? SqliteTextEncoding::Utf16Be : SqliteTextEncoding::Utf8;
    // The vector is moved last, since the fields above are still read from it.
    f.bytes = std::move(bytes);
    return f;
}

DbResult<SqliteFile> sqlite_open(const std::string& path) {
    auto bytes = read_whole_lake_bytes(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() < 100)
        return std::unexpected(corrupt(fmt::format("File '{}' is too small to be a SQLite database", path)));
    auto f = sqlite_parse_header(std::move(*bytes), path);
    if (!f) return f;
    // The write-ahead log check comes after the header, so a file that is not SQLite is reported
    // as that first.
    if (auto r = sqlite_check_wal(path); !r) return std::unexpected(r.error());
    return f;
}

// Pages are numbered from 1: with 4096-byte pages, page 3 covers bytes 8192 to 12287. The span
// points into f.bytes, so it is valid only while `f` keeps them.
DbResult<std::span<const uint8_t>> sqlite_page(const SqliteFile& f, uint64_t page) {
    if (page == 0) return std::unexpected(corrupt("SQLite page number cannot be 0"));
    const uint64_t end = page * f.page_size;
    if (page > f.page_count() || end > f.bytes.size())
        return std::unexpected(corrupt(fmt::format("SQLite page {} out of bounds (file len {})", page, f.bytes.size())));
    return std::span<const uint8_t>(f.bytes.data() + (end - f.page_size), f.page_size);
}

// ---- varints ----

DbResult<std::pair<uint64_t, size_t>> sqlite_read_varint(std::span<const uint8_t> b) {
    if (b.empty()) return std::unexpected(corrupt("Unexpected EOF reading SQLite varint"));
    uint64_t v = 0;
    // Seven bits per byte, highest first, with the top bit saying that more follow: 81 00 gives 1,
    // then 128, in two bytes. A ninth byte gives all eight of its bits, which makes 8 * 7 + 8 =
    // 64. The second half of the result is the number of bytes used.
    for (size_t i = 0; i < 9; ++i) {
        if (i >= b.size()) return std::unexpected(corrupt("Truncated 9-byte SQLite varint"));
        if (i == 8) return std::pair{v << 8 | b[i], size_t{9}};
        v = v << 7 | (b[i] & 0x7F);
        if ((b[i] & 0x80) == 0) return std::pair{v, i + 1};
    }
    return std::unexpected(corrupt("Truncated 9-byte SQLite varint"));
}

// ---- the walk ----

DbResult<void> sqlite_walk_page(const SqliteFile& f, uint64_t page_no, std::optional<size_t> alias,
                                std::unordered_set<uint64_t>& visited, std::vector<SqliteRecord>& out, int depth) {
    // The walk goes depth first and from left to right, appending to `out` in the order the leaves
    // are stored. After an error `out` keeps the records added so far.
    if (depth > kMaxTreeDepth)
        return std::unexpected(corrupt(fmt::format("SQLite B-Tree deeper than {} levels at page {}", kMaxTreeDepth, page_no)));
    // The set covers the whole walk and not just the path from the root, so a page shared by two
    // parents is refused as well.
    if (!visited.insert(page_no).second)
        return std::unexpected(corrupt(fmt::format("Cycle detected in SQLite B-Tree at page {}", page_no)));
    auto page_or = sqlite_page(f, page_no);
    if (!page_or) return std::unexpected(page_or.error());
    const std::span<const uint8_t> page = *page_or;
    // The file header takes the first 100 bytes of page 1, and the page header follows it. Cell
    // offsets still count from the start of the page, so `hdr` is not added to them.
    const size_t hdr = page_no == 1 ? 100 : 0;
    if (page.size() < hdr + 8) return std::unexpected(corrupt("Truncated SQLite B-Tree page header"));
    const uint8_t type = page[hdr];
    // Type 5 is an interior page of a table tree and 13 a leaf. Index pages have other types and
    // are refused here, as their cells are laid out differently.
    if (type != 5 && type != 13)
        return std::unexpected(corrupt(fmt::format("Unexpected SQLite B-Tree page type 0x{:02X} on page {}", type, page_no)));
    const size_t cells = be16(page.data() + hdr + 3);

    if (type == 5) {
        if (page.size() < hdr + 12) return std::unexpected(corrupt("Truncated SQLite interior header"));
        // An interior header is four bytes longer than a leaf's, because it ends with the number
        // of the rightmost child.
        const size_t array = hdr + 12;
        if (array + 2 * cells > page.size()) return std::unexpected(pointer_out_of_page(page_no));
        for (size_t i = 0; i < cells; ++i) {
            const size_t cell = be16(page.data() + array + 2 * i);
            if (cell + 4 > page.size())
                return std::unexpected(corrupt(fmt::format("SQLite cell {} of page {} lies outside the page", i, page_no)));
            // The key that follows the child number is not read: a full walk visits all children
            // and needs no search.
            const uint64_t child = be32(page.data() + cell);
            if (auto r = check_child(f, child, page_no); !r) return r;
            if (auto r = sqlite_walk_page(f, child, alias, visited, out, depth + 1); !r) return r;
        }
        // The rightmost child has no cell of its own. It holds the largest row ids, so it must
        // come last to keep the order.
        const uint64_t right = be32(page.data() + hdr + 8);
        if (auto r = check_child(f, right, page_no); !r) return r;
        return sqlite_walk_page(f, right, alias, visited, out, depth + 1);
    }

    const size_t array = hdr + 8;
    if (array + 2 * cells > page.size()) return std::unexpected(pointer_out_of_page(page_no));
    for (size_t i = 0; i < cells; ++i) {
        const size_t cell = be16(page.data() + array + 2 * i);
        if (cell >= page.size())
            return std::unexpected(corrupt(fmt::format("SQLite cell {} of page {} lies outside the page", i, page_no)));
        // A leaf cell is the payload length, the row id and then the payload. A length that ends
        // right at the page's end leaves an empty span, which the next varint read reports as an
        // error.
        auto len = sqlite_read_varint(page.subspan(cell));
        if (!len) return std::unexpected(len.error());
        auto rowid = sqlite_read_varint(page.subspan(cell + len->second));
        if (!rowid) return std::unexpected(rowid.error());
        auto payload = read_cell_payload(f, page, page_no, cell + len->second + rowid->second, len->first);
        if (!payload) return std::unexpected(payload.error());
        auto values = parse_record(*payload, f.text_encoding);
        if (!values) return std::unexpected(values.error());
        const auto id = static_cast<int64_t>(rowid->first);
        // SQLite stores null for an INTEGER PRIMARY KEY column, whose value is the row id itself.
        // `alias` is the index of that column; a value that is not null is kept.
        if (alias && *alias < values->size() && (*values)[*alias].is_null()) (*values)[*alias] = Value::integer(id);
        out.push_back(SqliteRecord{id, std::move(*values)});
    }
    return {};
}

// The set of visited pages is new for each call, so different tables are walked independently. On
// an error the records gathered so far are dropped.
DbResult<std::vector<SqliteRecord>> sqlite_collect_table(const SqliteFile& f, uint32_t root,
                                                         std::optional<size_t> alias) {
    std::unordered_set<uint64_t> visited;
    std::vector<SqliteRecord> out;
    if (auto r = sqlite_walk_page(f, root, alias, visited, out); !r) return std::unexpected(r.error());
    return out;
}

// ---- schema and rows ----

DbResult<std::vector<SqliteTable>> sqlite_read_schema(const SqliteFile& f) {
    // The schema is itself a table rooted at page 1, so the ordinary walk reads it. Its values are
    // type, name, table name, root page and SQL text, in that order.
    auto records = sqlite_collect_table(f, 1, std::nullopt);
    if (!records) return std::unexpected(records.error());
    std::vector<SqliteTable> tables;
    for (auto& rec : *records) {
        auto& v = rec.values;
        if (v.size() <= 4 || v[0].kind() != Value::Kind::Text || !platform::ascii_equals_ignore_case(v[0].as_text(), "table"))
            continue;
        // Names starting with "sqlite_" are kept by SQLite for its internal tables, so a scan
        // cannot find them by name.
        if (v[1].kind() != Value::Kind::Text || v[1].as_text().starts_with("sqlite_")) continue;
        // Virtual tables have root page 0 and no tree of their own to walk.
        if (v[3].kind() != Value::Kind::Integer || v[3].as_integer() <= 0) continue;
        SqliteTable t;
        t.name = v[1].as_text();
        // Root pages past 2^32 cannot exist; they fail as pages out of bounds.
        t.root_page = v[3].as_integer() > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(v[3].as_integer());
        // An entry without SQL text is parsed as an empty definition and still listed.
        sqlite_parse_columns(v[4].kind() == Value::Kind::Text ? std::string_view(v[4].as_text()) : std::string_view{}, t);
        tables.push_back(std::move(t));
    }
    return tables;
}

DbResult<LakeTable> sqlite_read_table_rows(const SqliteFile& f, const SqliteTable& t) {
    // Generated VIRTUAL columns are computed on read by SQLite and absent from records, so
    // the stored values would land in the wrong columns.
    if (t.has_virtual_columns)
        return std::unexpected(corrupt(fmt::format(
            "SQLite table '{}' has generated VIRTUAL columns, which are not stored in the file", t.name)));
    auto records = sqlite_collect_table(f, t.root_page, t.rowid_alias);
    if (!records) return std::unexpected(records.error());
    // When no column names were parsed, they are made from the width of the first record: three
    // values give col_0, col_1 and col_2. An empty table then has no columns at all.
    std::vector<std::string> names = t.columns;
    if (names.empty() && !records->empty())
        for (size_t i = 0; i < records->front().values.size(); ++i) names.push_back(fmt::format("col_{}", i));
    LakeTable out;
    const size_t n = names.size();
    out.columns = make_lake_columns(std::move(names));
    out.rows.reserve(records->size());
    for (auto& rec : *records) {
        // A record written before columns were added ends early; those columns read as
        // their defaults.
        for (size_t c = rec.values.size(); c < n && c < t.defaults.size(); ++c) rec.values.push_back(t.defaults[c]);
        // This makes the row exactly as wide as the column list: columns still missing after the
        // defaults become null, and surplus values are cut off.
        rec.values.resize(n);
        // SQLite may store a whole number in a REAL column as an integer to save space, so 3.0
        // arrives as 3 and is turned back here. This runs after the defaults are added, so they
        // are converted too.
        for (size_t c = 0; c < n && c < t.real_affinity.size(); ++c)
            if (t.real_affinity[c] && rec.values[c].kind() == Value::Kind::Integer)
                rec.values[c] = Value::real(static_cast<double>(rec.values[c].as_integer()));
        out.rows.push_back(std::move(rec.values));
    }
    return out;
}

// Opens the file, reads its schema and then the first table whose name matches, ignoring ASCII
// case. The limit is applied after the whole table has been read, so damage beyond the limit still
// fails the scan.
DbResult<LakeTable> sqlite_scan(const std::string& path, std::string_view table_name, std::optional<uint64_t> row_limit) {
    auto f = sqlite_open(path);
    if (!f) return std::unexpected(f.error());
    auto tables = sqlite_read_schema(*f);
    if (!tables) return std::unexpected(tables.error());
    for (const auto& t : *tables) {
        if (!platform::ascii_equals_ignore_case(t.name, table_name)) continue;
        auto rows = sqlite_read_table_rows(*f, t);
        if (!rows) return rows;
        if (row_limit && rows->rows.size() > *row_limit) rows->rows.resize(static_cast<size_t>(*row_limit));
        return rows;
    }
    return std::unexpected(DbError::table_not_found(std::string(table_name)));
}

}  // namespace pelmora
