/*
 * Implements the value model: ordered documents with linear key lookup, arrays, the mapping from
 * variant alternative to BSON type, and bitwise double equality. It also renders values as text in
 * two styles, describe giving the short names used in type errors and debug giving a full
 * recursive dump that quotes strings and keys through quoted, with hex and byte_list printing raw
 * bytes.
 */
#include "bson/value.hpp"

#include <charconv>
#include <cstring>

#include "base/quote.hpp"

namespace halvo::bson {

Document::Document() = default;
Document::Document(const Document&) = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(const Document&) = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// Linear scan returning the first entry with the key, or null when absent; the pointer lives until
// the entries vector changes.
const Value* Document::find(std::string_view key) const {
    for (const auto& e : entries_)
        if (e.key == key) return &e.value;
    return nullptr;
}

// Keeps the key's first position, so setting a, b, then a again leaves the order a, b with the new
// value of a.
void Document::set(std::string key, Value value) {
    for (auto& e : entries_) {
        if (e.key == key) {
            e.value = std::move(value);
            return;
        }
    }
    entries_.push_back(Entry{std::move(key), std::move(value)});
}

// Entry by entry in order, so the same keys in another order compare unequal.
bool Document::operator==(const Document& other) const { return entries_ == other.entries_; }

Array::Array() = default;
Array::Array(std::vector<Value> items) : items_(std::move(items)) {}
Array::Array(const Array&) = default;
Array::Array(Array&&) noexcept = default;
Array& Array::operator=(const Array&) = default;
Array& Array::operator=(Array&&) noexcept = default;
Array::~Array() = default;

bool Array::operator==(const Array& other) const { return items_ == other.items_; }

Type Value::type() const {
    // The case numbers follow the alternative order of Value::Storage: Null, bool, int32_t,
    // int64_t, double, string, Binary, Document, Array, then Raw, which reports the type it was
    // read as.
    switch (v_.index()) {
        case 0: return Type::Null;
        case 1: return Type::Bool;
        case 2: return Type::Int32;
        case 3: return Type::Int64;
        case 4: return Type::Double;
        case 5: return Type::String;
        case 6: return Type::Binary;
        case 7: return Type::Document;
        case 8: return Type::Array;
        default: return std::get<Raw>(v_).type;
    }
}

bool Value::operator==(const Value& other) const {
    // Doubles compare by bytes: a NaN equals a NaN with the same bits, while 0.0 and -0.0 differ.
    if (const auto* d = get<double>()) {
        const auto* o = other.get<double>();
        return o && std::memcmp(d, o, sizeof *d) == 0;
    }
    // Other alternatives use the variant's ==, which for documents and arrays compares nested
    // values through this operator again.
    return v_ == other.v_;
}

namespace {

std::string number_text(double d) {
    char buf[64];
    // Shortest text that reads back as the same double.
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    // Marks a whole number as floating point: 3.0 prints as "3" and becomes "3.0", while "1e+300",
    // "inf" and "nan" already hold one of the searched letters and stay.
    if (s.find_first_of(".eEna") == std::string::npos) s += ".0";
    return s;
}

std::string_view raw_name(Type t) {
    switch (t) {
        case Type::Undefined: return "undefined";
        case Type::ObjectId: return "object id";
        case Type::DateTime: return "datetime";
        case Type::Regex: return "regular expression";
        case Type::DbPointer: return "db pointer";
        case Type::Code: return "javascript code";
        case Type::Symbol: return "symbol";
        case Type::CodeWithScope: return "javascript code with scope";
        case Type::Timestamp: return "timestamp";
        case Type::Decimal128: return "decimal128";
        case Type::MinKey: return "min key";
        case Type::MaxKey: return "max key";
        // Types without a name here, such as those Value holds directly, are named "value".
        default: return "value";
    }
}

std::string byte_list(std::string_view bytes) {
    std::string out = "[";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        // Bytes print as unsigned decimals, so the bytes 0x01 and 0xff give [1, 255].
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    return out + "]";
}

}  // namespace

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        // High nibble first, so the byte 0x0f gives "0f".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string describe(const Value& v) {
    struct V {
        std::string operator()(Null) const { return "null"; }
        std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
        std::string operator()(int32_t i) const { return "integer `" + std::to_string(i) + "`"; }
        std::string operator()(int64_t i) const { return "integer `" + std::to_string(i) + "`"; }
        std::string operator()(double d) const { return "floating point `" + number_text(d) + "`"; }
        std::string operator()(const std::string& s) const { return "string " + quoted(s); }
        // Only the generic subtype is a plain byte array; the others read as maps.
        std::string operator()(const Binary& b) const { return b.subtype == 0 ? "byte array" : "map"; }
        std::string operator()(const Document&) const { return "map"; }
        std::string operator()(const Array&) const { return "sequence"; }
        std::string operator()(const Raw& r) const { return std::string(raw_name(r.type)); }
    };
    // Picks the wording by the held alternative; strings are quoted, so an embedded newline shows
    // as \n.
    return std::visit(V{}, v.storage());
}

std::string debug(const Value& v) {
    struct V {
        std::string operator()(Null) const { return "Null"; }
        std::string operator()(bool b) const { return b ? "Boolean(true)" : "Boolean(false)"; }
        std::string operator()(int32_t i) const { return "Int32(" + std::to_string(i) + ")"; }
        std::string operator()(int64_t i) const { return "Int64(" + std::to_string(i) + ")"; }
        std::string operator()(double d) const { return "Double(" + number_text(d) + ")"; }
        std::string operator()(const std::string& s) const { return "String(" + quoted(s) + ")"; }
        std::string operator()(const Binary& b) const {
            return "Binary { subtype: " + std::to_string(b.subtype) + ", bytes: " + byte_list(b.bytes.view()) + " }";
        }
        std::string operator()(const Document& d) const {
            std::string out = "Document({";
            for (size_t i = 0; i < d.size(); ++i) {
                if (i) out += ", ";
                // Keys and values recurse through quoted and debug, in entry order.
                out += quoted(d.entries()[i].key) + ": " + debug(d.entries()[i].value);
            }
            return out + "})";
        }
        std::string operator()(const Array& a) const {
            std::string out = "Array([";
            for (size_t i = 0; i < a.size(); ++i) {
                if (i) out += ", ";
                out += debug(a.items()[i]);
            }
            return out + "])";
        }
        std::string operator()(const Raw& r) const {
            // Raw bodies are shown as hex, binaries as decimal byte lists.
            return "Raw { type: " + std::string(raw_name(r.type)) + ", bytes: " + hex(r.bytes) + " }";
        }
    };
    return std::visit(V{}, v.storage());
}

}  // namespace halvo::bson
