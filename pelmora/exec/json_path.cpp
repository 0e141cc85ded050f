// json_path_value: a small strict JSON document reader for paths into Text columns.
// Objects keep their members sorted by key bytes, so the compact text written back for an
// object or array is canonical whatever order the stored text used.
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <variant>

#include "pelmora/exec/row.h"
#include "pelmora/exec/text_scan.h"
#include "pelmora/json/json_writer.h"
#include "platform/unicode.h"

namespace pelmora {
namespace {

struct JNode;
using JArray = std::vector<JNode>;
using JObject = std::map<std::string, JNode>;

struct JNode {
    // null, bool, i64, u64 beyond i64, double, string, array, object
    std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, std::unique_ptr<JArray>,
                 std::unique_ptr<JObject>>
        v;
};

class DomReader {
public:
    explicit DomReader(std::string_view t) : t_(t) {}

    bool parse(JNode& out) {
        if (!value(out, 0)) return false;
        ws();
        return p_ == t_.size();
    }

private:
    static constexpr int kMaxDepth = 127;

    void ws() {
        while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
    }
    bool lit(std::string_view w) {
        if (t_.substr(p_, w.size()) != w) return false;
        p_ += w.size();
        return true;
    }
    bool hex4(uint32_t& cp) {
        if (p_ + 4 > t_.size()) return false;
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            char c = t_[p_++];
            cp <<= 4;
            if (c >= '0' && c <= '9') cp |= uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f') cp |= uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') cp |= uint32_t(c - 'A' + 10);
            else return false;
        }
        return true;
    }
    bool string(std::string& s) {
        ++p_;  // opening quote
        while (p_ < t_.size()) {
            char c = t_[p_];
            if (c == '"') {
                ++p_;
                return platform::is_valid_utf8(s);
            }
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                s += c;
                ++p_;
                continue;
            }
            if (++p_ >= t_.size()) return false;
            char e = t_[p_++];
            switch (e) {
                case '"': s += '"'; break;
                case '\\': s += '\\'; break;
                case '/': s += '/'; break;
                case 'b': s += '\b'; break;
                case 'f': s += '\f'; break;
                case 'n': s += '\n'; break;
                case 'r': s += '\r'; break;
                case 't': s += '\t'; break;
                case 'u': {
                    uint32_t cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00) {
                        uint32_t lo;
                        if (!lit("\\u") || !hex4(lo) || lo < 0xDC00 || lo >= 0xE000) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    } else if (cp >= 0xDC00 && cp < 0xE000) {
                        return false;
                    }
                    platform::append_utf8(s, static_cast<char32_t>(cp));
                    break;
                }
                default: return false;
            }
        }
        return false;
    }
    bool number(JNode& out) {
        size_t start = p_;
        if (p_ < t_.size() && t_[p_] == '-') ++p_;
        if (p_ >= t_.size()) return false;
        if (t_[p_] == '0') {
            ++p_;
        } else if (t_[p_] >= '1' && t_[p_] <= '9') {
            while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
        } else {
            return false;
        }
        bool is_float = false;
        if (p_ < t_.size() && t_[p_] == '.') {
            is_float = true;
            ++p_;
            size_t d = p_;
            while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
            if (p_ == d) return false;
        }
        if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
            is_float = true;
            ++p_;
            if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
            size_t d = p_;
            while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
            if (p_ == d) return false;
        }
        std::string_view s = t_.substr(start, p_ - start);
        if (!is_float) {
            int64_t i;
            auto r = std::from_chars(s.data(), s.data() + s.size(), i);
            if (r.ec == std::errc() && r.ptr == s.data() + s.size()) {
                out.v = i;
                return true;
            }
            uint64_t u;
            r = std::from_chars(s.data(), s.data() + s.size(), u);
            if (r.ec == std::errc() && r.ptr == s.data() + s.size()) {
                out.v = u;
                return true;
            }
        }
        double d = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), d);
        if (r.ec == std::errc::result_out_of_range) {
            // Too large or too small: an exponent with a minus sign can only underflow.
            size_t e = s.find_first_of("eE");
            bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
            d = tiny ? 0.0 : HUGE_VAL;
            if (s[0] == '-') d = -d;
        } else if (r.ec != std::errc()) {
            return false;
        }
        out.v = d;
        return true;
    }
    bool value(JNode& out, int depth) {
        ws();
        if (p_ >= t_.size()) return false;
        char c = t_[p_];
        if (c == '{') {
            if (depth + 1 > kMaxDepth) return false;
            ++p_;
            auto obj = std::make_unique<JObject>();
            ws();
            if (p_ < t_.size() && t_[p_] == '}') {
                ++p_;
            } else {
                while (true) {
                    ws();
                    if (p_ >= t_.size() || t_[p_] != '"') return false;
                    std::string key;
                    if (!string(key)) return false;
                    ws();
                    if (p_ >= t_.size() || t_[p_] != ':') return false;
                    ++p_;
                    JNode member;
                    if (!value(member, depth + 1)) return false;
                    (*obj)[std::move(key)] = std::move(member);
                    ws();
                    if (p_ < t_.size() && t_[p_] == ',') { ++p_; continue; }
                    if (p_ < t_.size() && t_[p_] == '}') { ++p_; break; }
                    return false;
                }
            }
            out.v = std::move(obj);
            return true;
        }
        if (c == '[') {
            if (depth + 1 > kMaxDepth) return false;
            ++p_;
            auto arr = std::make_unique<JArray>();
            ws();
            if (p_ < t_.size() && t_[p_] == ']') {
                ++p_;
            } else {
                while (true) {
                    JNode el;
                    if (!value(el, depth + 1)) return false;
                    arr->push_back(std::move(el));
                    ws();
                    if (p_ < t_.size() && t_[p_] == ',') { ++p_; continue; }
                    if (p_ < t_.size() && t_[p_] == ']') { ++p_; break; }
                    return false;
                }
            }
            out.v = std::move(arr);
            return true;
        }
        if (c == '"') {
            std::string s;
            if (!string(s)) return false;
            out.v = std::move(s);
            return true;
        }
        if (c == 't') { out.v = true; return lit("true"); }
        if (c == 'f') { out.v = false; return lit("false"); }
        if (c == 'n') { out.v = std::monostate{}; return lit("null"); }
        return number(out);
    }

    std::string_view t_;
    size_t p_ = 0;
};

void write_compact(const JNode& n, std::string& out) {
    switch (n.v.index()) {
        case 0: out += "null"; break;
        case 1: out += std::get<1>(n.v) ? "true" : "false"; break;
        case 2: out += std::to_string(std::get<2>(n.v)); break;
        case 3: out += std::to_string(std::get<3>(n.v)); break;
        case 4: json::append_f64(out, std::get<4>(n.v)); break;
        case 5: json::append_string(out, std::get<5>(n.v)); break;
        case 6: {
            out += '[';
            bool first = true;
            for (const auto& e : *std::get<6>(n.v)) {
                if (!first) out += ',';
                first = false;
                write_compact(e, out);
            }
            out += ']';
            break;
        }
        default: {
            out += '{';
            bool first = true;
            for (const auto& [k, e] : *std::get<7>(n.v)) {
                if (!first) out += ',';
                first = false;
                json::append_string(out, k);
                out += ':';
                write_compact(e, out);
            }
            out += '}';
            break;
        }
    }
}

Value json_to_value(const JNode& n) {
    switch (n.v.index()) {
        case 0: return Value::null();
        case 1: return Value::integer(std::get<1>(n.v) ? 1 : 0);
        case 2: return Value::integer(std::get<2>(n.v));
        case 3: return Value::real(static_cast<double>(std::get<3>(n.v)));
        case 4: return Value::real(std::get<4>(n.v));
        case 5: return Value::text(std::get<5>(n.v));
        default: {
            std::string s;
            write_compact(n, s);
            return Value::text(std::move(s));
        }
    }
}

// An array index: digits with an optional leading '+', no overflow.
std::optional<uint64_t> array_index(std::string_view piece) {
    if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    uint64_t v = 0;
    auto r = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (r.ec != std::errc() || r.ptr != piece.data() + piece.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<Value> json_path_value(std::string_view text, std::optional<std::string_view> path_in) {
    std::string_view path = path_in.value_or(std::string_view{});
    while (!path.empty() && (path.front() == '\'' || path.front() == '"')) path.remove_prefix(1);
    while (!path.empty() && (path.back() == '\'' || path.back() == '"')) path.remove_suffix(1);
    while (!path.empty() && path.front() == '$') path.remove_prefix(1);
    while (!path.empty() && path.front() == '.') path.remove_prefix(1);

    JNode doc;
    if (!DomReader(text).parse(doc)) return std::nullopt;
    const JNode* cur = &doc;
    size_t start = 0;
    while (start <= path.size()) {
        size_t dot = path.find('.', start);
        if (dot == std::string_view::npos) dot = path.size();
        std::string_view piece = path.substr(start, dot - start);
        start = dot + 1;
        if (piece.empty()) continue;
        if (cur->v.index() == 7) {
            const auto& obj = *std::get<7>(cur->v);
            auto it = obj.find(std::string(piece));
            if (it == obj.end()) return std::nullopt;
            cur = &it->second;
        } else if (cur->v.index() == 6) {
            const auto& arr = *std::get<6>(cur->v);
            auto idx = array_index(piece);
            if (!idx || *idx >= arr.size()) return std::nullopt;
            cur = &arr[*idx];
        } else {
            return std::nullopt;
        }
    }
    return json_to_value(*cur);
}

}  // namespace pelmora
