#include "pelmora/json/json_document.h"

#include <charconv>
#include <cmath>

#include "pelmora/json/json_writer.h"
#include "platform/unicode.h"

namespace pelmora::json {

namespace {

class DomReader {
public:
    explicit DomReader(std::string_view t) : t_(t) {}

    bool parse(JsonNode& out) {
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
    bool number(JsonNode& out) {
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
    bool value(JsonNode& out, int depth) {
        ws();
        if (p_ >= t_.size()) return false;
        char c = t_[p_];
        if (c == '{') {
            if (depth + 1 > kMaxDepth) return false;
            ++p_;
            auto obj = std::make_unique<JsonObject>();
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
                    JsonNode member;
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
            auto arr = std::make_unique<JsonArray>();
            ws();
            if (p_ < t_.size() && t_[p_] == ']') {
                ++p_;
            } else {
                while (true) {
                    JsonNode el;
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

void write_compact_node(const JsonNode& n, std::string& out) {
    switch (n.v.index()) {
        case 0: out += "null"; break;
        case 1: out += std::get<1>(n.v) ? "true" : "false"; break;
        case 2: out += std::to_string(std::get<2>(n.v)); break;
        case 3: out += std::to_string(std::get<3>(n.v)); break;
        case 4: append_f64(out, std::get<4>(n.v)); break;
        case 5: append_string(out, std::get<5>(n.v)); break;
        case 6: {
            out += '[';
            bool first = true;
            for (const auto& e : *std::get<6>(n.v)) {
                if (!first) out += ',';
                first = false;
                write_compact_node(e, out);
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
                append_string(out, k);
                out += ':';
                write_compact_node(e, out);
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

bool parse_json_document(std::string_view text, JsonNode& out) { return DomReader(text).parse(out); }

void write_json_compact(const JsonNode& node, std::string& out) { write_compact_node(node, out); }

}  // namespace pelmora::json
