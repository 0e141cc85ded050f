// JsonValue: the runtime's JSON value (null, bool, number, string, array, object), with
// the strict reader parse_json, the compact writer JsonValue::write_to and json_quote.
// Objects keep their members in byte-wise key order, each key once; a value owns its
// whole tree. All functions are pure and may be called from any thread.
//
// A value is one 8-byte word: a number is the double itself; the other kinds sit in the
// negative quiet-NaN space (numbers that are NaN are stored as the one positive quiet NaN),
// with a string, array or object as a pointer to one heap block. An array block holds its
// elements contiguously; an object block holds its members sorted by key. The reader sizes
// every block once, so a parsed number array costs about 8 bytes per element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "engine/runtime/error/runtime_error.h"

namespace halvoren {

namespace json_detail {
inline constexpr uint64_t kTagShift = 48;
inline constexpr uint64_t kPayloadMask = (uint64_t{1} << kTagShift) - 1;
inline constexpr uint64_t kNullTag = uint64_t{0xFFF9} << kTagShift;
inline constexpr uint64_t kBoolTag = uint64_t{0xFFFA} << kTagShift;
inline constexpr uint64_t kStringTag = uint64_t{0xFFFB} << kTagShift;
inline constexpr uint64_t kArrayTag = uint64_t{0xFFFC} << kTagShift;
inline constexpr uint64_t kObjectTag = uint64_t{0xFFFD} << kTagShift;
// Header of an array or object block; the elements or members follow it.
struct BlockHeader {
    size_t size;
    size_t capacity;
};
}  // namespace json_detail

class JsonTreeBuilder;

class JsonValue {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    // A contiguous sequence of values (a span of JsonValue converts from it).
    class Array {
    public:
        using value_type = JsonValue;
        using iterator = JsonValue*;
        using const_iterator = const JsonValue*;

        Array() = default;
        Array(std::initializer_list<JsonValue> items);
        Array(const Array& other);
        Array(Array&& other) noexcept : word_(other.word_) { other.word_ = json_detail::kArrayTag; }
        Array& operator=(const Array& other);
        Array& operator=(Array&& other) noexcept;
        ~Array() { release(); }

        [[nodiscard]] size_t size() const { return block() ? block()->size : 0; }
        [[nodiscard]] bool empty() const { return size() == 0; }
        [[nodiscard]] size_t capacity() const { return block() ? block()->capacity : 0; }
        [[nodiscard]] JsonValue* data();
        [[nodiscard]] const JsonValue* data() const;
        [[nodiscard]] JsonValue* begin() { return data(); }
        [[nodiscard]] JsonValue* end() { return data() + size(); }
        [[nodiscard]] const JsonValue* begin() const { return data(); }
        [[nodiscard]] const JsonValue* end() const { return data() + size(); }
        [[nodiscard]] JsonValue& operator[](size_t i) { return data()[i]; }
        [[nodiscard]] const JsonValue& operator[](size_t i) const { return data()[i]; }
        [[nodiscard]] JsonValue& front() { return data()[0]; }
        [[nodiscard]] const JsonValue& front() const { return data()[0]; }
        [[nodiscard]] JsonValue& back() { return data()[size() - 1]; }
        [[nodiscard]] const JsonValue& back() const { return data()[size() - 1]; }

        // Makes room for at least n elements in one block.
        void reserve(size_t n);
        void push_back(const JsonValue& v);
        void push_back(JsonValue&& v);
        template <typename... A>
        JsonValue& emplace_back(A&&... args);
        void pop_back();
        void clear();

        friend bool operator==(const Array& a, const Array& b);

    private:
        friend class JsonValue;
        friend class JsonTreeBuilder;
        [[nodiscard]] json_detail::BlockHeader* block() const {
            return reinterpret_cast<json_detail::BlockHeader*>(word_ & json_detail::kPayloadMask);
        }
        void grow_for_one();
        void release();
        uint64_t word_ = json_detail::kArrayTag;
    };

    // Members sorted by key (bytes compared as unsigned), each key once.
    class Object {
    public:
        using value_type = std::pair<std::string, JsonValue>;
        using iterator = value_type*;
        using const_iterator = const value_type*;

        Object() = default;
        Object(std::initializer_list<value_type> members);
        Object(const Object& other);
        Object(Object&& other) noexcept : word_(other.word_) { other.word_ = json_detail::kObjectTag; }
        Object& operator=(const Object& other);
        Object& operator=(Object&& other) noexcept;
        ~Object() { release(); }

        [[nodiscard]] size_t size() const { return block() ? block()->size : 0; }
        [[nodiscard]] bool empty() const { return size() == 0; }
        [[nodiscard]] value_type* begin();
        [[nodiscard]] value_type* end() { return begin() + size(); }
        [[nodiscard]] const value_type* begin() const;
        [[nodiscard]] const value_type* end() const { return begin() + size(); }

        [[nodiscard]] value_type* find(std::string_view key);
        [[nodiscard]] const value_type* find(std::string_view key) const;
        [[nodiscard]] bool contains(std::string_view key) const { return find(key) != end(); }
        [[nodiscard]] size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }

        // The member under key, inserted as null when absent.
        JsonValue& operator[](std::string_view key);
        // The member under key; std::out_of_range when absent.
        [[nodiscard]] JsonValue& at(std::string_view key);
        [[nodiscard]] const JsonValue& at(std::string_view key) const;
        // Inserts when the key is absent; an existing member stays as it is.
        template <typename K, typename V>
        std::pair<value_type*, bool> emplace(K&& key, V&& value);
        template <typename K, typename V>
        std::pair<value_type*, bool> try_emplace(K&& key, V&& value) {
            return emplace(std::forward<K>(key), std::forward<V>(value));
        }
        template <typename K, typename V>
        std::pair<value_type*, bool> insert_or_assign(K&& key, V&& value);
        // Removes the member under key; whether there was one.
        bool erase(std::string_view key);
        void clear();

        friend bool operator==(const Object& a, const Object& b);

    private:
        friend class JsonValue;
        friend class JsonTreeBuilder;
        [[nodiscard]] json_detail::BlockHeader* block() const {
            return reinterpret_cast<json_detail::BlockHeader*>(word_ & json_detail::kPayloadMask);
        }
        [[nodiscard]] value_type* lower_bound(std::string_view key) const;
        value_type* insert_at(value_type* pos, std::string&& key, JsonValue&& value);
        void reserve(size_t n);
        // The reader's path: members appended in document order, then ordered once.
        void append_unordered(std::string&& key, JsonValue&& value);
        void order_keeping_last();
        void release();
        uint64_t word_ = json_detail::kObjectTag;
    };

    JsonValue() : bits_(json_detail::kNullTag) {}
    JsonValue(std::nullptr_t) : bits_(json_detail::kNullTag) {}
    JsonValue(bool b) : bits_(json_detail::kBoolTag | (b ? 1u : 0u)) {}
    template <typename T>
        requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
    JsonValue(T number) : num_(canonical(static_cast<double>(number))) {}
    JsonValue(std::string s);
    JsonValue(std::string_view s) : JsonValue(std::string(s)) {}
    JsonValue(const char* s) : JsonValue(std::string(s)) {}
    JsonValue(Array a) : bits_(a.word_) { a.word_ = json_detail::kArrayTag; }
    JsonValue(Object o) : bits_(o.word_) { o.word_ = json_detail::kObjectTag; }

    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept { take(other); }
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue() { release(); }

    [[nodiscard]] Kind kind() const;
    [[nodiscard]] bool is_null() const { return bits_ == json_detail::kNullTag; }

    // Each gives the content when the value is of that kind, else null.
    [[nodiscard]] const bool* as_bool() const;
    [[nodiscard]] const double* as_number() const { return is_number() ? &num_ : nullptr; }
    [[nodiscard]] const std::string* as_string() const;
    [[nodiscard]] const Array* as_array() const { return tag() == json_detail::kArrayTag ? &arr_ : nullptr; }
    [[nodiscard]] const Object* as_object() const { return tag() == json_detail::kObjectTag ? &obj_ : nullptr; }
    [[nodiscard]] Array* as_array() { return tag() == json_detail::kArrayTag ? &arr_ : nullptr; }
    [[nodiscard]] Object* as_object() { return tag() == json_detail::kObjectTag ? &obj_ : nullptr; }

    // Member of an object by exact key; null when absent or not an object.
    [[nodiscard]] const JsonValue* get(std::string_view key) const;

    // Appends the compact text (no whitespace, keys in order, non-finite numbers as null).
    void write_to(std::string& out) const;
    [[nodiscard]] std::string to_json() const;

    friend bool operator==(const JsonValue& a, const JsonValue& b);

private:
    static constexpr bool kTrue = true;
    static constexpr bool kFalse = false;
    static double canonical(double d);
    [[nodiscard]] bool is_number() const { return bits_ < json_detail::kNullTag; }
    [[nodiscard]] uint64_t tag() const { return is_number() ? 0 : bits_ & ~json_detail::kPayloadMask; }
    void take(JsonValue& other) noexcept;
    void copy_from(const JsonValue& other);
    void release() noexcept;

    // Numbers are written through num_, every other kind through bits_; the word of an
    // array or object is also its Array or Object.
    union {
        uint64_t bits_;
        double num_;
        Array arr_;
        Object obj_;
    };
};

// Reads one whole document; failures are RuntimeError::Json with a byte offset where useful.
[[nodiscard]] std::expected<JsonValue, RuntimeError> parse_json(std::string_view input);

// The text as a JSON string literal, quotation marks included.
[[nodiscard]] std::string json_quote(std::string_view text);

// The writer's number form: integers in decimal, other finite values positionally with the
// shortest round-trip digits, non-finite values as null.
void write_json_number(double x, std::string& out);

inline JsonValue* JsonValue::Array::data() {
    return block() ? reinterpret_cast<JsonValue*>(block() + 1) : nullptr;
}
inline const JsonValue* JsonValue::Array::data() const {
    return block() ? reinterpret_cast<const JsonValue*>(block() + 1) : nullptr;
}
inline void JsonValue::Array::push_back(const JsonValue& v) { emplace_back(v); }
inline void JsonValue::Array::push_back(JsonValue&& v) { emplace_back(std::move(v)); }
template <typename... A>
JsonValue& JsonValue::Array::emplace_back(A&&... args) {
    JsonValue made(std::forward<A>(args)...);  // before growing: args may live in this array
    if (size() == capacity()) grow_for_one();
    JsonValue* slot = new (data() + block()->size) JsonValue(std::move(made));
    ++block()->size;
    return *slot;
}

inline JsonValue::Object::value_type* JsonValue::Object::begin() {
    return block() ? reinterpret_cast<value_type*>(block() + 1) : nullptr;
}
inline const JsonValue::Object::value_type* JsonValue::Object::begin() const {
    return block() ? reinterpret_cast<const value_type*>(block() + 1) : nullptr;
}
template <typename K, typename V>
std::pair<JsonValue::Object::value_type*, bool> JsonValue::Object::emplace(K&& key, V&& value) {
    std::string k(std::forward<K>(key));
    value_type* pos = lower_bound(k);
    if (pos != end() && pos->first == k) return {pos, false};
    JsonValue v(std::forward<V>(value));
    return {insert_at(pos, std::move(k), std::move(v)), true};
}
template <typename K, typename V>
std::pair<JsonValue::Object::value_type*, bool> JsonValue::Object::insert_or_assign(K&& key, V&& value) {
    std::string k(std::forward<K>(key));
    JsonValue v(std::forward<V>(value));
    value_type* pos = lower_bound(k);
    if (pos != end() && pos->first == k) {
        pos->second = std::move(v);
        return {pos, false};
    }
    return {insert_at(pos, std::move(k), std::move(v)), true};
}

}  // namespace halvoren
