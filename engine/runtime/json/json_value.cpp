// Storage of JsonValue: the tagged word, and the array and object blocks.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

#include "engine/runtime/json/json_value.h"

namespace halvoren {

namespace {

using json_detail::BlockHeader;
using json_detail::kPayloadMask;

// Stands in for the string of a value whose string tag has a zero payload, so as_string can still
// return a non-null pointer.
const std::string kEmptyString;

// A block for n items of item_size bytes after the header; the address fits the payload.
BlockHeader* allocate_block(size_t n, size_t item_size) {
    // The division keeps the byte count in the next line from wrapping around, which would yield a
    // block smaller than its stated capacity.
    if (n > (std::numeric_limits<size_t>::max() - sizeof(BlockHeader)) / item_size) throw std::bad_alloc();
    void* p = std::malloc(sizeof(BlockHeader) + n * item_size);
    if (p == nullptr) throw std::bad_alloc();
    auto* b = static_cast<BlockHeader*>(p);
    // The item slots are raw memory: callers construct items in place and keep size equal to the
    // number constructed, since clear destroys exactly that many.
    b->size = 0;
    b->capacity = n;
    return b;
}

// The tag fills the top 16 bits and the address the low 48, so OR joins them without overlap:
// kArrayTag with address 0x1000 gives 0xFFFC000000001000. Masking with kPayloadMask gets the
// address back.
uint64_t word_of(uint64_t tag, const void* p) {
    const auto address = reinterpret_cast<uintptr_t>(p);
    if ((address & ~kPayloadMask) != 0) std::abort();  // outside the 48-bit address space
    return tag | address;
}

}  // namespace

// ---- Array ----

JsonValue::Array::Array(std::initializer_list<JsonValue> items) {
    reserve(items.size());
    for (const JsonValue& v : items) push_back(v);
}

JsonValue::Array::Array(const Array& other) {
    reserve(other.size());
    for (const JsonValue& v : other) push_back(v);
}

JsonValue::Array& JsonValue::Array::operator=(const Array& other) {
    if (this != &other) {
        // The full copy exists before the old elements are released, so a failed allocation leaves
        // this array unchanged, and other may even sit inside this array's own tree.
        Array copy(other);
        *this = std::move(copy);
    }
    return *this;
}

JsonValue::Array& JsonValue::Array::operator=(Array&& other) noexcept {
    if (this != &other) {
        release();
        word_ = other.word_;
        // A bare tag has a zero payload, which block() reads as no block. The source is thus a
        // valid empty array and the block has a single owner.
        other.word_ = json_detail::kArrayTag;
    }
    return *this;
}

// Grows to exactly n and never shrinks; the doubling is left to grow_for_one. Pointers and
// references to elements are invalid after the block moves.
void JsonValue::Array::reserve(size_t n) {
    if (n <= capacity()) return;
    if (n > std::numeric_limits<size_t>::max() / sizeof(JsonValue) / 2) throw std::bad_alloc();
    // A value is one word owning its tree, so the bytes move as they are.
    BlockHeader* old = block();
    void* p = std::realloc(old, sizeof(BlockHeader) + n * sizeof(JsonValue));
    // When realloc fails the old block is still allocated and word_ still points to it, so the
    // array keeps its contents.
    if (p == nullptr) throw std::bad_alloc();
    auto* b = static_cast<BlockHeader*>(p);
    // A block that came from a null pointer has an uninitialised header; an existing one brings
    // its size along.
    if (old == nullptr) b->size = 0;
    b->capacity = n;
    word_ = word_of(json_detail::kArrayTag, b);
}

// Capacities run 4, 8, 16 and so on, which keeps repeated appends at amortised constant cost.
void JsonValue::Array::grow_for_one() { reserve(std::max<size_t>(4, capacity() * 2)); }

// The array must not be empty: with size 0 the index would wrap around and there may be no block
// at all.
void JsonValue::Array::pop_back() {
    data()[size() - 1].~JsonValue();
    --block()->size;
}

// Destroys the elements but keeps the block and its capacity for reuse; release also frees the
// block.
void JsonValue::Array::clear() {
    if (BlockHeader* b = block()) {
        JsonValue* e = data();
        for (size_t i = 0; i < b->size; ++i) e[i].~JsonValue();
        b->size = 0;
    }
}

void JsonValue::Array::release() {
    clear();
    std::free(block());
    word_ = json_detail::kArrayTag;
}

bool operator==(const JsonValue::Array& a, const JsonValue::Array& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// ---- Object ----

JsonValue::Object::Object(std::initializer_list<value_type> members) {
    // Goes through the sorted insert, so the members may be listed in any order, and of a repeated
    // key the last value remains.
    for (const auto& [k, v] : members) insert_or_assign(k, v);
}

JsonValue::Object::Object(const Object& other) {
    reserve(other.size());
    value_type* e = begin();
    // The source is already sorted with unique keys, so members are appended without searching.
    // Size rises after each construction, so it counts only finished members. An empty source
    // leaves no block and the loop does not run.
    for (const auto& m : other) {
        new (e + block()->size) value_type(m);
        ++block()->size;
    }
}

JsonValue::Object& JsonValue::Object::operator=(const Object& other) {
    if (this != &other) {
        Object copy(other);
        *this = std::move(copy);
    }
    return *this;
}

JsonValue::Object& JsonValue::Object::operator=(Object&& other) noexcept {
    if (this != &other) {
        release();
        word_ = other.word_;
        other.word_ = json_detail::kObjectTag;
    }
    return *this;
}

// Members hold strings that may point into themselves, so growing moves them one by one.
void JsonValue::Object::reserve(size_t n) {
    BlockHeader* old = block();
    if (n <= (old ? old->capacity : 0)) return;
    // Allocation comes before any member is moved, so if it throws the object is untouched.
    BlockHeader* b = allocate_block(n, sizeof(value_type));
    auto* to = reinterpret_cast<value_type*>(b + 1);
    if (old != nullptr) {
        value_type* from = begin();
        for (size_t i = 0; i < old->size; ++i) {
            new (to + i) value_type(std::move(from[i]));
            from[i].~value_type();
        }
        b->size = old->size;
        std::free(old);
    }
    word_ = word_of(json_detail::kObjectTag, b);
}

// Gives the first member whose key is not less than key, or the end. That is both where a match
// would be and where insert_at must place a new member. It relies on the members being sorted.
JsonValue::Object::value_type* JsonValue::Object::lower_bound(std::string_view key) const {
    auto* first = const_cast<value_type*>(begin());
    return std::lower_bound(first, first + size(), key,
                            [](const value_type& m, std::string_view k) { return std::string_view(m.first) < k; });
}

JsonValue::Object::value_type* JsonValue::Object::find(std::string_view key) {
    value_type* pos = lower_bound(key);
    return pos != end() && pos->first == key ? pos : end();
}

const JsonValue::Object::value_type* JsonValue::Object::find(std::string_view key) const {
    return const_cast<Object*>(this)->find(key);
}

JsonValue::Object::value_type* JsonValue::Object::insert_at(value_type* pos, std::string&& key, JsonValue&& value) {
    // The position is kept as an index because reserve may free the block pos points into.
    const size_t index = static_cast<size_t>(pos - begin());
    const size_t n = size();
    if (n == (block() ? block()->capacity : 0)) reserve(std::max<size_t>(4, n * 2));
    value_type* e = begin();
    if (index == n) {
        new (e + n) value_type(std::move(key), std::move(value));
    } else {
        // The slot past the end is raw memory, so the last member is move-constructed there; the
        // rest shift by assignment, from the back so none is overwritten early. Inserting b into
        // a, c, d (index 1, n 3) builds d in slot 3, moves c to slot 2, then fills slot 1.
        new (e + n) value_type(std::move(e[n - 1]));
        for (size_t i = n - 1; i > index; --i) e[i] = std::move(e[i - 1]);
        e[index].first = std::move(key);
        e[index].second = std::move(value);
    }
    ++block()->size;
    return e + index;
}

JsonValue& JsonValue::Object::operator[](std::string_view key) {
    value_type* pos = lower_bound(key);
    if (pos != end() && pos->first == key) return pos->second;
    // The key is copied into its own string before insert_at can move the block, so it may be a
    // view of a key in this same object.
    return insert_at(pos, std::string(key), JsonValue())->second;
}

JsonValue& JsonValue::Object::at(std::string_view key) {
    value_type* pos = find(key);
    if (pos == end()) throw std::out_of_range("no JSON member under that key");
    return pos->second;
}

const JsonValue& JsonValue::Object::at(std::string_view key) const { return const_cast<Object*>(this)->at(key); }

bool JsonValue::Object::erase(std::string_view key) {
    value_type* pos = find(key);
    if (pos == end()) return false;
    value_type* last = end() - 1;
    // Closes the gap by shifting later members down, which keeps the order. The last slot is then
    // moved-from but still constructed, so it is destroyed before size drops.
    for (value_type* p = pos; p != last; ++p) *p = std::move(*(p + 1));
    last->~value_type();
    --block()->size;
    return true;
}

// Needs a block with room already reserved, as neither is checked here. Until order_keeping_last
// has run the members may be unsorted or repeated, and lookups by key are not valid.
void JsonValue::Object::append_unordered(std::string&& key, JsonValue&& value) {
    value_type* e = begin();
    new (e + block()->size) value_type(std::move(key), std::move(value));
    ++block()->size;
}

// Stable order by key, then of equal keys the one given last stays (as a later
// assignment would leave it).
void JsonValue::Object::order_keeping_last() {
    value_type* e = begin();
    const size_t n = size();
    bool ordered = true;
    // The comparison is strict, so equal neighbours also count as unordered and go on to the
    // duplicate removal. Input already in strict order skips the sort.
    for (size_t i = 1; i < n && ordered; ++i) ordered = std::string_view(e[i - 1].first) < std::string_view(e[i].first);
    if (ordered) return;
    std::stable_sort(e, e + n, [](const value_type& a, const value_type& b) {
        return std::string_view(a.first) < std::string_view(b.first);
    });
    size_t w = 0;
    // Each pass takes one run of equal keys, i to j, and keeps its last member at w. Keys b, a, b
    // sort to a, b, b: a stays in slot 0, the second b moves from slot 2 to slot 1, and w ends at
    // 2.
    for (size_t i = 0; i < n;) {
        size_t j = i;
        while (j + 1 < n && e[j + 1].first == e[i].first) ++j;
        if (w != j) e[w] = std::move(e[j]);
        ++w;
        i = j + 1;
    }
    // Slots from w on hold dropped or moved-from members that are still constructed, so they must
    // be destroyed before size is cut.
    for (size_t i = w; i < n; ++i) e[i].~value_type();
    block()->size = w;
}

void JsonValue::Object::clear() {
    if (BlockHeader* b = block()) {
        value_type* e = begin();
        for (size_t i = 0; i < b->size; ++i) e[i].~value_type();
        b->size = 0;
    }
}

void JsonValue::Object::release() {
    clear();
    std::free(block());
    word_ = json_detail::kObjectTag;
}

bool operator==(const JsonValue::Object& a, const JsonValue::Object& b) {
    // Comparing pairwise is enough because both sides are sorted by key: the order of insertion
    // has no effect.
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// ---- JsonValue ----

double JsonValue::canonical(double d) { return std::isnan(d) ? std::numeric_limits<double>::quiet_NaN() : d; }

JsonValue::JsonValue(std::string s) {
    // An empty string is stored as the bare tag, without a heap allocation.
    bits_ = s.empty() ? json_detail::kStringTag : word_of(json_detail::kStringTag, new std::string(std::move(s)));
}

JsonValue::JsonValue(const JsonValue& other) : bits_(json_detail::kNullTag) { copy_from(other); }

JsonValue& JsonValue::operator=(const JsonValue& other) {
    if (this != &other) {
        JsonValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    if (this != &other) {
        release();
        take(other);
    }
    return *this;
}

void JsonValue::take(JsonValue& other) noexcept {
    // Reads the union through the member that was written, the double for numbers and the word for
    // the rest. Setting other to null afterwards hands over ownership of any heap block.
    if (other.is_number()) {
        num_ = other.num_;
    } else {
        bits_ = other.bits_;
    }
    other.bits_ = json_detail::kNullTag;
}

// Expects this value to own nothing, as the number and default cases overwrite the word without
// releasing it. Arrays and objects copy recursively through their own copy constructors; null and
// bool are complete in the word itself.
void JsonValue::copy_from(const JsonValue& other) {
    switch (other.kind()) {
        case Kind::Number: num_ = other.num_; break;
        case Kind::String: *this = JsonValue(*other.as_string()); break;
        case Kind::Array: *this = JsonValue(Array(other.arr_)); break;
        case Kind::Object: *this = JsonValue(Object(other.obj_)); break;
        default: bits_ = other.bits_; break;
    }
}

void JsonValue::release() noexcept {
    switch (tag()) {
        case json_detail::kStringTag: delete reinterpret_cast<std::string*>(bits_ & kPayloadMask); break;
        case json_detail::kArrayTag: arr_.release(); break;
        case json_detail::kObjectTag: obj_.release(); break;
        default: break;
    }
    // Leaves a valid null that owns nothing, so a second release has no effect.
    bits_ = json_detail::kNullTag;
}

JsonValue::Kind JsonValue::kind() const {
    switch (tag()) {
        // tag() gives 0 for every number, since a double has no tag of its own.
        case 0: return Kind::Number;
        case json_detail::kBoolTag: return Kind::Bool;
        case json_detail::kStringTag: return Kind::String;
        case json_detail::kArrayTag: return Kind::Array;
        case json_detail::kObjectTag: return Kind::Object;
        default: return Kind::Null;
    }
}

const bool* JsonValue::as_bool() const {
    if (tag() != json_detail::kBoolTag) return nullptr;
    // The bool is only a payload bit with no bool object to point to, so the result points to one
    // of two static constants and not into this value.
    return (bits_ & 1) ? &kTrue : &kFalse;
}

const std::string* JsonValue::as_string() const {
    if (tag() != json_detail::kStringTag) return nullptr;
    const auto* s = reinterpret_cast<const std::string*>(bits_ & kPayloadMask);
    return s ? s : &kEmptyString;
}

const JsonValue* JsonValue::get(std::string_view key) const {
    const Object* o = as_object();
    if (!o) return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
    const JsonValue::Kind k = a.kind();
    if (k != b.kind()) return false;
    switch (k) {
        // Compared as doubles, so 0.0 equals -0.0 and NaN differs from itself; an array or object
        // containing NaN is therefore unequal to its own copy.
        case JsonValue::Kind::Number: return a.num_ == b.num_;
        case JsonValue::Kind::String: return *a.as_string() == *b.as_string();
        case JsonValue::Kind::Array: return a.arr_ == b.arr_;
        case JsonValue::Kind::Object: return a.obj_ == b.obj_;
        default: return a.bits_ == b.bits_;
    }
}

}  // namespace halvoren
