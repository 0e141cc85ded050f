// A small strict JSON reader, just enough for the legacy bucket form: numbers, strings,
// arrays, objects, true/false/null; nesting bounded so damaged input cannot exhaust the stack.
#include "pelmora/btree/index_bucket_legacy.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/unicode.h"

namespace pelmora {
namespace {

struct JsonMember;

struct Json {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    std::string text;  // number text or string
    std::vector<Json> items;
    std::vector<JsonMember> members;
};

struct JsonMember {
    std::string key;
    Json value;
};

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    bool parse(Json& out) {
        ws();
        if (!value(out, 0)) return false;
        ws();
        if (p_ != s_.size()) return fail("trailing characters after the bucket");
        return true;
    }
    const std::string& error() const { return error_; }

private:
    bool fail(std::string why) {
        if (error_.empty()) error_ = fmt::format("{} at byte {}", why, p_);
        return false;
    }
    void ws() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
    }
    bool literal(std::string_view word) {
        if (s_.substr(p_, word.size()) != word) return fail("unexpected character");
        p_ += word.size();
        return true;
    }
    bool value(Json& out, int depth) {
        if (depth > 32) return fail("nesting too deep");
        if (p_ >= s_.size()) return fail("unexpected end of input");
        char c = s_[p_];
        if (c == '{') return object(out, depth);
        if (c == '[') return array(out, depth);
        if (c == '"') {
            out.kind = Json::Kind::String;
            return string(out.text);
        }
        if (c == 't' || c == 'f') {
            out.kind = Json::Kind::Bool;
            out.boolean = c == 't';
            return literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            out.kind = Json::Kind::Null;
            return literal("null");
        }
        return number(out);
    }
    bool number(Json& out) {
        size_t start = p_;
        if (p_ < s_.size() && s_[p_] == '-') ++p_;
        size_t digits = p_;
        while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
        if (p_ == digits) return fail("unexpected character");
        if (s_[digits] == '0' && p_ - digits > 1) return fail("leading zero in number");
        if (p_ < s_.size() && s_[p_] == '.') {
            size_t f = ++p_;
            while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
            if (p_ == f) return fail("digit expected");
        }
        if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
            ++p_;
            if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
            size_t e = p_;
            while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
            if (p_ == e) return fail("digit expected");
        }
        out.kind = Json::Kind::Number;
        out.text = std::string(s_.substr(start, p_ - start));
        return true;
    }
    bool hex4(uint32_t& v) {
        if (s_.size() - p_ < 4) return fail("short \\u escape");
        v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[p_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else return fail("bad \\u escape");
        }
        return true;
    }
    bool string(std::string& out) {
        ++p_;
        for (;;) {
            if (p_ >= s_.size()) return fail("unterminated string");
            char c = s_[p_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (p_ >= s_.size()) return fail("unterminated string");
            char e = s_[p_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    uint32_t cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xd800 && cp <= 0xdbff) {
                        uint32_t lo;
                        if (s_.substr(p_, 2) != "\\u") return fail("lone surrogate");
                        p_ += 2;
                        if (!hex4(lo)) return false;
                        if (lo < 0xdc00 || lo > 0xdfff) return fail("lone surrogate");
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                    } else if (cp >= 0xdc00 && cp <= 0xdfff) {
                        return fail("lone surrogate");
                    }
                    platform::append_utf8(out, cp);
                    break;
                }
                default: return fail("bad escape");
            }
        }
    }
    bool array(Json& out, int depth) {
        out.kind = Json::Kind::Array;
        ++p_;
        ws();
        if (p_ < s_.size() && s_[p_] == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            ws();
            Json item;
            if (!value(item, depth + 1)) return false;
            out.items.push_back(std::move(item));
            ws();
            if (p_ >= s_.size()) return fail("unexpected end of input");
            if (s_[p_] == ',') {
                ++p_;
                continue;
            }
            if (s_[p_] == ']') {
                ++p_;
                return true;
            }
            return fail("expected , or ]");
        }
    }
    bool object(Json& out, int depth) {
        out.kind = Json::Kind::Object;
        ++p_;
        ws();
        if (p_ < s_.size() && s_[p_] == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            ws();
            if (p_ >= s_.size() || s_[p_] != '"') return fail("expected a key");
            std::string key;
            if (!string(key)) return false;
            ws();
            if (p_ >= s_.size() || s_[p_] != ':') return fail("expected :");
            ++p_;
            ws();
            Json v;
            if (!value(v, depth + 1)) return false;
            out.members.push_back(JsonMember{std::move(key), std::move(v)});
            ws();
            if (p_ >= s_.size()) return fail("unexpected end of input");
            if (s_[p_] == ',') {
                ++p_;
                continue;
            }
            if (s_[p_] == '}') {
                ++p_;
                return true;
            }
            return fail("expected , or }");
        }
    }

    std::string_view s_;
    size_t p_ = 0;
    std::string error_;
};

DbError legacy_error(const std::string& why) {
    return DbError::corrupted(fmt::format("Invalid legacy index bucket: {}", why));
}

// The one member named `key`: none when absent, an error text when repeated.
const Json* member(const Json& obj, std::string_view key, std::string& err) {
    const Json* found = nullptr;
    for (const auto& [k, v] : obj.members) {
        if (k != key) continue;
        if (found) {
            err = fmt::format("duplicate field `{}`", key);
            return nullptr;
        }
        found = &v;
    }
    if (!found && err.empty()) err = fmt::format("missing field `{}`", key);
    return found;
}

bool as_u64(const Json& j, uint64_t& out) {
    if (j.kind != Json::Kind::Number || j.text.find_first_of(".eE-") != std::string::npos) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(j.text.c_str(), &end, 10);
    if (errno == ERANGE || *end != 0) return false;
    out = v;
    return true;
}

bool as_i64(const Json& j, int64_t& out) {
    if (j.kind != Json::Kind::Number || j.text.find_first_of(".eE") != std::string::npos) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(j.text.c_str(), &end, 10);
    if (errno == ERANGE || *end != 0) return false;
    out = v;
    return true;
}

bool as_f64(const Json& j, double& out) {
    if (j.kind == Json::Kind::Null) {  // non-finite reals were written as null
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (j.kind != Json::Kind::Number) return false;
    out = std::strtod(j.text.c_str(), nullptr);
    return true;
}

bool stored_value(const Json& j, Value& out, std::string& err) {
    if (j.kind == Json::Kind::String && j.text == "Null") {
        out = Value::null();
        return true;
    }
    if (j.kind != Json::Kind::Object || j.members.size() != 1) {
        err = "invalid value";
        return false;
    }
    const std::string& tag = j.members.front().key;
    const Json& body = j.members.front().value;
    if (tag == "Integer") {
        int64_t v;
        if (!as_i64(body, v)) return (err = "invalid Integer", false);
        out = Value::integer(v);
    } else if (tag == "Real") {
        double v;
        if (!as_f64(body, v)) return (err = "invalid Real", false);
        out = Value::real(v);
    } else if (tag == "Text") {
        if (body.kind != Json::Kind::String) return (err = "invalid Text", false);
        out = Value::text(body.text);
    } else if (tag == "Blob") {
        if (body.kind != Json::Kind::Array) return (err = "invalid Blob", false);
        std::vector<uint8_t> bytes;
        for (const auto& b : body.items) {
            uint64_t v;
            if (!as_u64(b, v) || v > 255) return (err = "invalid Blob byte", false);
            bytes.push_back(static_cast<uint8_t>(v));
        }
        out = Value::blob(std::move(bytes));
    } else if (tag == "Vector") {
        if (body.kind != Json::Kind::Array) return (err = "invalid Vector", false);
        std::vector<float> f;
        for (const auto& x : body.items) {
            double v;
            if (!as_f64(x, v)) return (err = "invalid Vector element", false);
            f.push_back(static_cast<float>(v));
        }
        out = Value::vector(std::move(f));
    } else {
        err = fmt::format("unknown variant `{}`", tag);
        return false;
    }
    return true;
}

}  // namespace

DbResult<IndexBucket> decode_legacy_index_bucket(std::span<const uint8_t> bytes) {
    Json root;
    Reader reader(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!reader.parse(root)) return std::unexpected(legacy_error(reader.error()));
    std::string err;
    const Json* entries = nullptr;
    if (root.kind == Json::Kind::Object) {
        entries = member(root, "entries", err);
        if (!entries) return std::unexpected(legacy_error(err));
    } else if (root.kind == Json::Kind::Array && root.items.size() == 1) {
        entries = &root.items.front();
    } else {
        return std::unexpected(legacy_error("expected a bucket object"));
    }
    if (entries->kind != Json::Kind::Array) return std::unexpected(legacy_error("entries is not an array"));
    IndexBucket bucket;
    for (const auto& e : entries->items) {
        if (e.kind != Json::Kind::Object) return std::unexpected(legacy_error("entry is not an object"));
        const Json* value = member(e, "value", err);
        if (!value) return std::unexpected(legacy_error(err));
        const Json* ids = member(e, "row_ids", err);
        if (!ids) return std::unexpected(legacy_error(err));
        IndexPostingEntry entry;
        if (!stored_value(*value, entry.value, err)) return std::unexpected(legacy_error(err));
        if (ids->kind != Json::Kind::Array) return std::unexpected(legacy_error("row_ids is not an array"));
        for (const auto& id : ids->items) {
            uint64_t v;
            if (!as_u64(id, v)) return std::unexpected(legacy_error("invalid row id"));
            entry.row_ids.push_back(v);
        }
        bucket.entries.push_back(std::move(entry));
    }
    return bucket;
}

}  // namespace pelmora
