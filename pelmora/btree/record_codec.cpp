/*
 * Turns lists of values into compact records and back, with shortcuts that read or cut a record
 * without building its values. Encoding sizes the whole record first and then writes it in one go,
 * tags and payloads side by side. Full decoding, masked or not, runs through decode_values, which
 * walks the tag array and the payload area in step. The shortcuts decode_integer_columns,
 * split_record and record_head accept a narrower set of records and answer false or none for the
 * rest, leaving those to the full decoder. A text check put off by a masked or deferring decode is
 * made up later by check_skipped_texts or check_deferred_texts, each given what that decode was
 * given or produced.
 */
#include "pelmora/btree/record_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace pelmora {
namespace {

// Payload bytes of the fixed-size tags 0..7.
constexpr size_t kFixedBytes[8] = {0, 0, 0, 1, 2, 4, 8, 8};

DbError corrupt(std::string text) { return DbError::corrupted(std::move(text)); }

// Works byte by byte, so `p` needs no alignment and the host's byte order does not matter; `n` is
// at most 8. The result is zero-extended: callers cast it to the signed type of the stored width
// to get the sign back. The bytes ff fe give 0xfeff, which as int16_t is -257.
uint64_t get_le(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
}

// Each test asks whether the value survives a round trip through the narrower type, so 127 and
// -128 get tag 3 while 128 gets tag 4. The order from narrow to wide is what makes the choice
// minimal, and split_record relies on that to recognise a record in its shortest form. The tag
// also indexes kFixedBytes.
uint8_t integer_tag(int64_t v) {
    if (v == 0) return 1;
    if (v == 1) return 2;
    if (v == static_cast<int8_t>(v)) return 3;
    if (v == static_cast<int16_t>(v)) return 4;
    if (v == static_cast<int32_t>(v)) return 5;
    return 6;
}

// Strict UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool valid_utf8(std::span<const uint8_t> s) {
    size_t i = 0, n = s.size();
    // The top bit of each of eight bytes; a word that has none of them set is pure ASCII, whatever
    // the byte order.
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    auto word_at = [&](size_t at) {
        uint64_t w;
        std::memcpy(&w, s.data() + at, 8);
        return w;
    };
    while (i < n) {
        // Runs of ASCII, sixteen bytes at a time, then eight; a tail shorter than eight bytes
        // is all ASCII when the text's last eight bytes are.
        while (n - i >= 16 && ((word_at(i) | word_at(i + 8)) & kHigh) == 0) i += 16;
        while (n - i >= 8 && (word_at(i) & kHigh) == 0) i += 8;
        if (i == n) break;
        // `i` stands at the start of a character here, and fewer than eight bytes remain, so the
        // text's last eight bytes cover all of them. Those eight may reach back over bytes already
        // accepted; if one of these is not ASCII the shortcut just does not apply, and the tail is
        // checked byte by byte.
        if (n >= 8 && n - i < 8 && (word_at(n - 8) & kHigh) == 0) break;
        uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused before its continuation bytes are
        // read.
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        // Smallest code point that needs a sequence of each length, indexed by `len`. The pair c0
        // 80 decodes to 0, below 0x80, and is refused as overlong.
        static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += len;
    }
    return true;
}

// Only ever lengthens the list: a record with more values than columns keeps them all, and with
// null `columns` nothing is added.
RecordRow padded(std::vector<Value> values, ColumnNames columns) {
    size_t want = columns ? columns->size() : 0;
    while (values.size() < want) values.emplace_back();
    return RecordRow{std::move(values), std::move(columns)};
}

}  // namespace

// The sizing pass and the writing pass must agree to the byte, since the second writes through a
// bare pointer with no bounds check; a change to one kind's layout has to be made in both. The
// only error is found while sizing, before `out` is touched. Example: {Null, 5, "hi"} is sized as
// 1 + 3 + 0 + 1 + 3 = 8 bytes and written as 03 00 03 08 05 02 68 69.
DbResult<void> encode_record_into(std::span<const Value> values, Bytes& out) {
    // Sized first, then written through a pointer: texts and blobs go in with one copy each.
    // Counts and lengths below 128 take one byte, without a call.
    auto length_of = [](uint64_t x) { return x < 0x80 ? size_t{1} : varint_len(x); };
    size_t total = length_of(values.size()) + values.size();
    for (const Value& v : values) {
        switch (v.kind()) {
            case Value::Kind::Null: break;
            case Value::Kind::Integer: total += kFixedBytes[integer_tag(v.as_integer())]; break;
            case Value::Kind::Real: total += 8; break;
            case Value::Kind::Text: total += length_of(v.as_text().size()) + v.as_text().size(); break;
            case Value::Kind::Blob: total += length_of(v.as_blob().size()) + v.as_blob().size(); break;
            case Value::Kind::Vector: {
                const size_t n = v.as_vector().size();
                // The count is written in two bytes, so a longer vector would lose its high bits
                // and decode to the wrong length. At three elements the payload is 2 + 4 * 3 = 14
                // bytes.
                if (n > kMaxRecordVectorLen)
                    return std::unexpected(DbError::constraint(
                        fmt::format("Vector has {} elements; a stored vector holds at most 65535", n)));
                total += 2 + 4 * n;
                break;
            }
        }
    }
    // From here on `p` runs through storage that must not move, so nothing may resize `out` until
    // the last payload is written.
    out.resize(total);
    uint8_t* p = out.data();
    std::array<uint8_t, 9> scratch;
    auto put_varint = [&](uint64_t x) {
        if (x < 0x80) {
            *p++ = static_cast<uint8_t>(x);
            return;
        }
        const size_t n = varint_encode(x, scratch);
        std::memcpy(p, scratch.data(), n);
        p += n;
    };
    // Writes the low `n` bytes, lowest first. A negative integer keeps its two's complement low
    // bytes: -2 under tag 3 becomes fe, which the decoder's cast to int8_t widens back to -2.
    auto put_fixed = [&](uint64_t x, size_t n) {
        for (size_t i = 0; i < n; ++i) *p++ = static_cast<uint8_t>(x >> (8 * i));
    };
    auto put_bytes = [&](const void* src, size_t n) {
        // An empty blob may have a null data pointer, which memcpy must not be given even for zero
        // bytes.
        if (n != 0) std::memcpy(p, src, n);
        p += n;
    };
    put_varint(values.size());
    // The tag array lies ahead of the payloads, so its place is skipped now and each tag is filled
    // in once its value has been written.
    uint8_t* tags = p;
    p += values.size();
    for (size_t i = 0; i < values.size(); ++i) {
        const Value& v = values[i];
        uint8_t tag = 0;
        switch (v.kind()) {
            case Value::Kind::Null: break;
            case Value::Kind::Integer: {
                const int64_t x = v.as_integer();
                tag = integer_tag(x);
                put_fixed(static_cast<uint64_t>(x), kFixedBytes[tag]);
                break;
            }
            case Value::Kind::Real:
                tag = 7;
                // The bit pattern is stored as is, so negative zero and NaN bits are kept.
                put_fixed(std::bit_cast<uint64_t>(v.as_real()), 8);
                break;
            case Value::Kind::Text: {
                tag = 8;
                const std::string& t = v.as_text();
                put_varint(t.size());
                put_bytes(t.data(), t.size());
                break;
            }
            case Value::Kind::Blob: {
                tag = 9;
                const auto& b = v.as_blob();
                put_varint(b.size());
                put_bytes(b.data(), b.size());
                break;
            }
            case Value::Kind::Vector: {
                tag = 10;
                const auto& f = v.as_vector();
                put_fixed(f.size(), 2);
                for (float x : f) put_fixed(std::bit_cast<uint32_t>(x), 4);
                break;
            }
        }
        tags[i] = tag;
    }
    return {};
}

DbResult<Bytes> encode_record(std::span<const Value> values) {
    Bytes out;
    // Room for the count, a tag and up to eight payload bytes for each value, so a short list of
    // numbers needs no second allocation; long texts, blobs or vectors make the resize grow it.
    out.reserve(10 * values.size() + 1);
    if (auto r = encode_record_into(values, out); !r) return std::unexpected(r.error());
    return out;
}

namespace {

// decode_record, and with `unchecked` the form that decodes the masked-out columns too but
// leaves their texts' UTF-8 unchecked, noting where they are.
DbResult<void> decode_values(std::span<const uint8_t> s, const std::vector<bool>& mask, std::vector<Value>& out,
                             std::vector<size_t>* unchecked) {
    if (unchecked) unchecked->clear();
    // Values go into the slots `out` already has, so a Text decoded where a Text was keeps
    // that string's storage: decoding row after row into one list allocates nothing.
    size_t filled = 0;
    // Hands out the next position, reusing the old value there or adding one. Callers take a slot
    // only after the value's checks have passed, so a damaged value adds nothing to the result.
    auto slot = [&]() -> Value& {
        if (filled == out.size()) out.emplace_back();
        return out[filled++];
    };
    // Drops values left over from an earlier, longer row. Every way out must run it, failures
    // included, or stale values would look like part of this record.
    auto finish = [&] { out.resize(filled); };
    size_t len = s.size();
    // No bytes at all decode to no values and are not an error, although the encoder writes an
    // empty list as a single zero byte.
    if (len == 0) {
        finish();
        return {};
    }
    auto count = varint_decode(s);
    if (!count) {
        finish();
        return std::unexpected(count.error());
    }
    size_t h = count->second;
    uint64_t n = count->first;
    // Each value needs a tag byte, so a count above the bytes left cannot be true. Testing it here
    // keeps the tag reads inside the record and stops a damaged count from asking for a huge
    // reservation below.
    if (n > len - h) {
        finish();
        return std::unexpected(corrupt("Record header truncated"));
    }
    // One tag a value, so the list grows once (n is within the record's length).
    if (out.capacity() < n) out.reserve(static_cast<size_t>(n));
    // `p` is the next payload byte. It moves forward only after a length has been compared with
    // `len - p`, so it stays at or below `len` and that subtraction cannot wrap.
    size_t p = h + static_cast<size_t>(n);
    auto fail = [&](DbError e) -> DbResult<void> {
        finish();
        return std::unexpected(std::move(e));
    };
    // Reads a length and its body and leaves `p` behind both. The span returned points into the
    // record, so it must be copied to outlive it.
    auto length_prefixed = [&](const char* text) -> DbResult<std::span<const uint8_t>> {
        auto l = varint_decode(s.subspan(p));
        if (!l) return std::unexpected(l.error());
        p += l->second;
        if (l->first > len - p) return std::unexpected(corrupt(text));
        auto body = s.subspan(p, static_cast<size_t>(l->first));
        p += body.size();
        return body;
    };
    for (size_t i = 0; i < n; ++i) {
        uint8_t tag = s[h + i];
        if (tag > 10) return fail(corrupt(fmt::format("Unknown type tag in record header: {:#x}", tag)));
        // Columns past the end of the mask count as selected, which is how an empty mask selects
        // everything. With `unchecked` given, every column is built and the mask only decides
        // whose UTF-8 is checked now.
        const bool checked = i >= mask.size() || mask[i];
        const bool wanted = checked || unchecked;
        // Fixed-size payloads are checked even when skipped, so no later read starts past
        // the end of the record.
        static constexpr const char* kShort[8] = {"", "", "", "Truncated i8 value", "Truncated i16 value",
                                                  "Truncated i32 value", "Truncated i64 value",
                                                  "Truncated Real value"};
        if (tag <= 7) {
            if (len - p < kFixedBytes[tag]) return fail(corrupt(kShort[tag]));
            const uint8_t* b = s.data() + p;
            p += kFixedBytes[tag];
            Value& v = slot();
            if (!wanted) {
                if (!v.is_null()) v = Value();  // a slot skipped row after row stays as it is
                continue;
            }
            switch (tag) {
                case 0: v = Value(); break;
                case 1: v = Value::integer(0); break;
                case 2: v = Value::integer(1); break;
                case 3: v = Value::integer(static_cast<int8_t>(b[0])); break;
                case 4: v = Value::integer(static_cast<int16_t>(get_le(b, 2))); break;
                case 5: v = Value::integer(static_cast<int32_t>(get_le(b, 4))); break;
                case 6: v = Value::integer(static_cast<int64_t>(get_le(b, 8))); break;
                default: v = Value::real(std::bit_cast<double>(get_le(b, 8))); break;
            }
            continue;
        }
        if (tag == 8 || tag == 9) {
            auto body = length_prefixed(tag == 8 ? "Truncated Text payload" : "Truncated Blob payload");
            if (!body) return fail(body.error());
            if (!wanted) {
                if (Value& v = slot(); !v.is_null()) v = Value();
            } else if (tag == 8) {
                // Must come before slot(), which advances `filled`: at this point `filled` is the
                // position the text is about to take. `unchecked` cannot be null here, because a
                // column outside the mask is only wanted when it is given.
                if (!checked) unchecked->push_back(filled);
                else if (!valid_utf8(*body)) return fail(corrupt("Invalid UTF-8 string"));
                Value& v = slot();
                const char* text = reinterpret_cast<const char*>(body->data());
                if (v.kind() == Value::Kind::Text) v.text_mut().assign(text, body->size());
                else v = Value::text(std::string(text, body->size()));
            } else {
                slot() = Value::blob(std::vector<uint8_t>(body->begin(), body->end()));
            }
            continue;
        }
        if (len - p < 2) return fail(corrupt("Truncated Vector dimensions"));
        // At most 65535, so 4 * dims cannot overflow in the comparison below.
        size_t dims = get_le(s.data() + p, 2);
        p += 2;
        if (len - p < 4 * dims) return fail(corrupt("Truncated Vector float payload"));
        if (!wanted) {
            slot() = Value();
        } else {
            std::vector<float> f(dims);
            for (size_t k = 0; k < dims; ++k)
                f[k] = std::bit_cast<float>(static_cast<uint32_t>(get_le(s.data() + p + 4 * k, 4)));
            slot() = Value::vector(std::move(f));
        }
        p += 4 * dims;
    }
    finish();
    return {};
}

}  // namespace

DbResult<void> decode_record(std::span<const uint8_t> s, const std::vector<bool>& mask, std::vector<Value>& out) {
    return decode_values(s, mask, out, nullptr);
}

bool decode_integer_columns(std::span<const uint8_t> s, const std::vector<bool>& mask, std::span<Value> out) {
    // The checks are decode_values' own, in its order; any record they would stop, or that
    // would give a masked column something other than an Integer, is left to it.
    // Columns past the mask are decoded in full, so the record must have exactly the mask's.
    const size_t len = s.size();
    // A first byte of 0x80 or more means a count of several bytes, which is left to the full
    // decoder. The test on `out` lets the loop write out[i] without a further check.
    if (len == 0 || mask.empty() || s[0] >= 0x80 || out.size() < mask.size()) return false;
    const size_t n = s[0];
    if (n > len - 1 || n != mask.size()) return false;
    size_t p = 1 + n;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t tag = s[1 + i];
        if (tag <= 7) {
            if (len - p < kFixedBytes[tag]) return false;
            if (mask[i]) {
                // Null and Real are the fixed-size kinds that are not Integers; a masked column
                // holding one sends the record to the full decoder.
                if (tag == 0 || tag == 7) return false;
                const uint8_t* b = s.data() + p;
                int64_t v;
                switch (tag) {
                    case 1: v = 0; break;
                    case 2: v = 1; break;
                    case 3: v = static_cast<int8_t>(b[0]); break;
                    case 4: v = static_cast<int16_t>(get_le(b, 2)); break;
                    case 5: v = static_cast<int32_t>(get_le(b, 4)); break;
                    default: v = static_cast<int64_t>(get_le(b, 8)); break;
                }
                // Slots are written as the walk goes, so a later `return false` can leave some of
                // them changed; `out` has meaning only when the answer is true.
                out[i].set_integer(v);
            }
            p += kFixedBytes[tag];
            continue;
        }
        if ((tag != 8 && tag != 9) || mask[i] || p >= len) return false;
        // A length below 2^14 in one or two bytes; anything longer goes the long way.
        uint64_t body = s[p];
        size_t at = p + 1;
        if (body >= 0x80) {
            if (at >= len || s[at] >= 0x80) return false;
            // The high seven bits come first: 81 00 is (1 << 7) | 0 = 128. A second byte of 0x80
            // or more would mean a third one follows and was turned away above.
            body = ((body & 0x7f) << 7) | s[at];
            ++at;
        }
        if (body > len - at) return false;
        p = at + static_cast<size_t>(body);
    }
    return true;
}

// Accepts a record only if each part has the one form the encoder would pick, so copied fields and
// freshly encoded ones can be mixed. `out` may hold the fields read so far when the answer is
// false.
bool split_record(std::span<const uint8_t> s, std::vector<RecordField>& out) {
    out.clear();
    const size_t len = s.size();
    // An empty record is written as a zero count, never as no bytes.
    if (len == 0 || s[0] >= 0x80) return false;
    const size_t n = s[0];
    if (n > len - 1) return false;
    size_t p = 1 + n;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t tag = s[1 + i];
        // `data` starts equal to `at`, which is right for fixed-size values; a text or blob moves
        // it past its length prefix below.
        RecordField f{tag, static_cast<uint32_t>(p), 0, static_cast<uint32_t>(p), 0};
        if (tag <= 7) {
            if (len - p < kFixedBytes[tag]) return false;
            // An Integer in the smallest width that holds it, as the encoder picks it.
            if (tag >= 2 && tag <= 6) {
                const uint8_t* b = s.data() + p;
                switch (tag) {
                    case 2: f.integer = 1; break;
                    case 3: f.integer = static_cast<int8_t>(b[0]); break;
                    case 4: f.integer = static_cast<int16_t>(get_le(b, 2)); break;
                    case 5: f.integer = static_cast<int32_t>(get_le(b, 4)); break;
                    default: f.integer = static_cast<int64_t>(get_le(b, 8)); break;
                }
                // Refuses a wider form than needed: 5 stored as 05 00 under tag 4 decodes well,
                // but the encoder would write it as 05 under tag 3.
                if (integer_tag(f.integer) != tag) return false;
            }
            f.size = static_cast<uint32_t>(kFixedBytes[tag]);
        } else if (tag == 8 || tag == 9) {
            // A length in one byte below 128, else in two (no leading zero digit).
            if (p >= len) return false;
            uint64_t body = s[p];
            size_t at = p + 1;
            if (body >= 0x80) {
                // A first byte of 0x80 carries a zero high digit, so the length would be below 128
                // and fit in one byte. What passes is 128 to 16383.
                if (body == 0x80 || at >= len || s[at] >= 0x80) return false;
                body = ((body & 0x7f) << 7) | s[at];
                ++at;
            }
            if (body > len - at) return false;
            f.data = static_cast<uint32_t>(at);
            // Counts the prefix too, so that `p += f.size` lands on the next value. In 03 00 03 08
            // 05 02 68 69 the text has `at` 5, `data` 6 and `size` 3.
            f.size = static_cast<uint32_t>(at - p + body);
        } else {
            return false;
        }
        p += f.size;
        out.push_back(f);
    }
    // Bytes left after the last value would be lost when the record is rebuilt from its fields, so
    // they make the split fail.
    return p == len;
}

DbResult<void> decode_record_deferring(std::span<const uint8_t> bytes, const std::vector<bool>& mask,
                                       std::vector<Value>& out, std::vector<size_t>& unchecked) {
    return decode_values(bytes, mask, out, &unchecked);
}

// `values` must be the list filled by the decode that produced `unchecked`, with those texts still
// in place: the positions are used as indexes without a bounds check.
DbResult<void> check_deferred_texts(std::span<const Value> values, std::span<const size_t> unchecked) {
    for (size_t i : unchecked) {
        const std::string& t = values[i].as_text();
        if (!valid_utf8(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size())))
            return std::unexpected(corrupt("Invalid UTF-8 string"));
    }
    return {};
}

DbResult<void> check_skipped_texts(std::span<const uint8_t> bytes, const std::vector<bool>& mask) {
    if (bytes.empty()) return {};
    auto count = varint_decode(bytes);
    if (!count) return std::unexpected(count.error());
    // Capping the count at the bytes present keeps the tag reads below inside the record.
    const size_t tags = count->second, n = std::min<uint64_t>(count->first, bytes.size() - tags);
    size_t p = tags + n;
    // The lengths were checked by the masked decode; they are checked again here only so that
    // no read leaves the record.
    for (size_t i = 0; i < n && i < mask.size(); ++i) {
        const uint8_t tag = bytes[tags + i];
        if (tag <= 7) {
            // `p` is not compared with the end here; the branches that read payload bytes test it
            // before they do.
            p += kFixedBytes[tag];
        } else if (tag == 8 || tag == 9) {
            if (p > bytes.size()) return std::unexpected(corrupt("Record header truncated"));
            auto l = varint_decode(bytes.subspan(p));
            if (!l) return std::unexpected(l.error());
            p += l->second;
            if (l->first > bytes.size() - p) return std::unexpected(corrupt("Truncated Text payload"));
            const auto body = bytes.subspan(p, static_cast<size_t>(l->first));
            p += body.size();
            // Texts the mask selected are passed over, since the earlier decode has checked them.
            if (tag == 8 && !mask[i] && !valid_utf8(body)) return std::unexpected(corrupt("Invalid UTF-8 string"));
        } else if (tag == 10) {
            if (p > bytes.size() || bytes.size() - p < 2) return std::unexpected(corrupt("Truncated Vector dimensions"));
            p += 2 + 4 * static_cast<size_t>(get_le(bytes.data() + p, 2));
        } else {
            return std::unexpected(corrupt(fmt::format("Unknown type tag in record header: {:#x}", tag)));
        }
    }
    return {};
}

// Cuts by copying bytes, without building values or checking UTF-8. From 03 00 03 08 05 02 68 69
// with `count` 2 it makes 02 00 03 05, and the first five bytes are enough for that. The whole tag
// array must lie in `head` even when few values are wanted, because the payloads start behind it.
std::optional<Bytes> record_head(std::span<const uint8_t> head, size_t count) {
    auto n = varint_decode(head);
    if (!n || n->first > head.size() - n->second) return std::nullopt;
    const size_t tags = n->second;
    count = std::min<size_t>(count, n->first);
    // Payloads begin after all the stored tags, not just the ones kept. `end` stays within `head`,
    // as each length is tested before it is added, so the subtractions from head.size() cannot
    // wrap.
    size_t end = tags + static_cast<size_t>(n->first);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t tag = head[tags + i];
        size_t len = 0;
        if (tag <= 7) {
            len = kFixedBytes[tag];
        } else if (tag == 8 || tag == 9) {
            if (end >= head.size()) return std::nullopt;
            auto l = varint_decode(head.subspan(end));
            // Bounding the length by itself first keeps the sum on the next line from overflowing;
            // the exact test against the bytes left follows below.
            if (!l || l->first > head.size()) return std::nullopt;
            len = l->second + static_cast<size_t>(l->first);
        } else if (tag == 10) {
            if (head.size() - end < 2) return std::nullopt;
            len = 2 + 4 * static_cast<size_t>(get_le(head.data() + end, 2));
        } else {
            return std::nullopt;
        }
        if (len > head.size() - end) return std::nullopt;
        end += len;
    }
    Bytes out;
    varint_append(count, out);
    out.insert(out.end(), head.begin() + static_cast<std::ptrdiff_t>(tags),
               head.begin() + static_cast<std::ptrdiff_t>(tags + count));
    // Starts from the full stored count, so the tags of the dropped values are left out of the
    // copy.
    out.insert(out.end(), head.begin() + static_cast<std::ptrdiff_t>(tags + n->first),
               head.begin() + static_cast<std::ptrdiff_t>(end));
    return out;
}

DbResult<RecordRow> decode_row(std::span<const uint8_t> bytes, const ColumnNames& columns) {
    std::vector<Value> values;
    if (auto r = decode_record(bytes, {}, values); !r) return std::unexpected(r.error());
    return padded(std::move(values), columns);
}

DbResult<void> decode_row_values(std::span<const uint8_t> bytes, size_t column_count, std::vector<Value>& out) {
    static const std::vector<bool> kEverything;
    if (auto r = decode_record(bytes, kEverything, out); !r) return r;
    // Fills up with Null for columns the record has no value for; a record with more values than
    // `column_count` keeps them.
    if (out.size() < column_count) out.resize(column_count);
    return {};
}

DbResult<RecordRow> decode_record_into(std::span<const uint8_t> bytes, const ColumnNames& columns,
                                 const std::vector<bool>& mask) {
    std::vector<Value> values;
    values.reserve(columns ? columns->size() : 0);
    if (auto r = decode_record(bytes, mask, values); !r) return std::unexpected(r.error());
    return padded(std::move(values), columns);
}

// Copies the column names into a new shared list on each call, while decode_row shares the list it
// is given; for many rows of one table the latter avoids that copy.
DbResult<RecordRow> decode_record_columns(std::span<const uint8_t> bytes, const std::vector<std::string>& columns) {
    return decode_row(bytes, std::make_shared<const std::vector<std::string>>(columns));
}

}  // namespace pelmora
