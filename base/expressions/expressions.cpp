// Node payload blocks, equality, hashing, debug texts, the operator table and interning.
#include "base/expressions/expressions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/errors.hpp"
#include "base/number_memory.hpp"
#include "base/unicode.hpp"

namespace halvex {

namespace {

// Indexed by the NodeKind value, so its order must follow the enum: node_kind_name(NodeKind::Div)
// reads entry 14, "Div".
const char* const kKindNames[] = {"Bool",   "Int", "Rational", "Fluent", "Object", "And",   "Or", "Not",
                                  "Equals", "LE",  "LT",       "Plus",   "Minus",  "Times", "Div"};

// Payload of an Int too large for the inline word; make_int only boxes such values, which lets
// equality treat an inline Int and a boxed Int as always different.
struct BigIntBlock final : ExpressionNode::Block {
    BigInt value;
    explicit BigIntBlock(const BigInt& v) : value(v) {}
};
struct RationalBlock final : ExpressionNode::Block {
    BigRational value;
    // Reduced unless the producer vouches for it: equality compares values, and the hash, which
    // feeds the numerator and the denominator, must agree with it.
    RationalBlock(const BigRational& v, bool reduce) : value(v) {
        if (reduce) value.canonicalize();
    }
};
// Payload of an Object node, holding its own copy of the name so the node does not depend on the
// caller's string.
struct TextBlock final : ExpressionNode::Block {
    std::string text;
    explicit TextBlock(std::string_view t) : text(t) {}
};

// make_int(BigInt) keeps the value inline exactly when this holds, reading it back with get_si.
bool fits_i64(const BigInt& v) { return mpz_fits_slong_p(v.get_mpz_t()) != 0; }

// Rust-style debug escaping of a string: quotes and backslashes escaped, common controls by name,
// every other non-printable code point as \u{hex}.
void append_escaped(std::string& out, std::string_view s) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        // A lead byte picks how many continuation bytes to decode; a lead with too few bytes left
        // keeps len 1 and its own byte as the code point. Example: "é" is C3 A9, giving (0x03 <<
        // 6) | 0x29 = 0xE9 with len 2.
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = c;
        size_t len = 1;
        if (c >= 0xF0 && i + 3 < s.size() + 0) {
            cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
            len = 4;
        } else if (c >= 0xE0 && i + 2 < s.size()) {
            cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            len = 3;
        } else if (c >= 0xC0 && i + 1 < s.size()) {
            cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
            len = 2;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                // Printable code points copy their original len bytes unchanged; the rest are
                // written as the hex of the decoded code point.
                if (!is_printable(cp)) {
                    out += fmt::format("\\u{{{:x}}}", cp);
                } else {
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
}

}  // namespace

const char* node_kind_name(NodeKind k) { return kKindNames[static_cast<int>(k)]; }

ExpressionNode ExpressionNode::make_bool(bool v) {
    ExpressionNode n;
    n.kind_ = NodeKind::Bool;
    n.flag_ = v;
    return n;
}

ExpressionNode ExpressionNode::make_int(int64_t v) {
    ExpressionNode n;
    n.kind_ = NodeKind::Int;
    // The bits are stored as-is and small_int casts them back, so -1 is held as all ones and read
    // back as -1.
    n.payload_.word = static_cast<uint64_t>(v);
    return n;
}

ExpressionNode ExpressionNode::make_int(const BigInt& v) {
    // Every value that fits takes the inline path, the canonical form that equality and hashing
    // rely on.
    if (fits_i64(v)) return make_int(static_cast<int64_t>(v.get_si()));
    // Copying the value is where a number that outgrew memory is met when it becomes a node.
    number_memory::before(number_memory::bytes_of(v.get_mpz_t()));
    // The unique_ptr owns the block until set_block hands it to the node, so an exception between
    // allocation and that hand-off frees it.
    auto block = std::make_unique<BigIntBlock>(v);
    number_memory::after();
    ExpressionNode n;
    n.kind_ = NodeKind::Int;
    n.set_block(block.release());
    return n;
}

ExpressionNode ExpressionNode::make_rational(const BigRational& v) { return make_rational_node(v, true); }

ExpressionNode ExpressionNode::make_rational_node(const BigRational& v, bool reduce) {
    // The copy, and the greatest common divisor's temporaries while it is reduced.
    number_memory::before((reduce ? 3 : 1) * number_memory::bytes_of(v.get_mpq_t()));
    auto block = std::make_unique<RationalBlock>(v, reduce);
    number_memory::after();
    ExpressionNode n;
    n.kind_ = NodeKind::Rational;
    n.set_block(block.release());
    return n;
}

ExpressionNode ExpressionNode::make_number(const BigRational& v) {
    // The caller must pass a canonical value: 6/3 reduced is 2/1 and becomes Int 2, but an
    // unreduced 4/2 has denominator 2 and would become a Rational.
    if (v.get_den() == 1) return make_int(v.get_num());
    return make_rational_node(v, false);  // exact arithmetic leaves its results reduced
}

ExpressionNode ExpressionNode::make_fluent(uint64_t fluent) {
    ExpressionNode n;
    n.kind_ = NodeKind::Fluent;
    n.payload_.word = fluent;
    return n;
}

ExpressionNode ExpressionNode::make_object(std::string_view name) {
    ExpressionNode n;
    n.kind_ = NodeKind::Object;
    n.set_block(new TextBlock(name));
    return n;
}

ExpressionNode ExpressionNode::make_list(NodeKind kind, std::span<const uint64_t> operands) {
    ExpressionNode n;
    n.kind_ = kind;
    // The kind is stored first so is_list_kind can test it; a wrong kind is an internal failure,
    // not a user error.
    if (!n.is_list_kind()) internal_failure("make_list on a node kind without an operand list");
    n.set_block(new ListBlock(operands));
    return n;
}

ExpressionNode ExpressionNode::make_not(uint64_t operand) {
    ExpressionNode n;
    n.kind_ = NodeKind::Not;
    n.payload_.word = operand;
    return n;
}

ExpressionNode ExpressionNode::make_binary(NodeKind kind, uint64_t left, uint64_t right) {
    ExpressionNode n;
    n.kind_ = kind;
    // is_binary_kind accepts Equals, LE, LT, Minus and Div, so Not and the list kinds fail here.
    if (!n.is_binary_kind()) internal_failure("make_binary on a node kind without two operands");
    n.set_block(new PairBlock(left, right));
    return n;
}

BigInt ExpressionNode::int_value() const {
    // A boxed Int is copied under the memory guard, sized by its limbs; an inline Int converts
    // directly from its word.
    if (boxed_) {
        const BigInt& value = static_cast<const BigIntBlock*>(payload_.block)->value;
        return number_memory::guarded(number_memory::bytes_of(value.get_mpz_t()), [&] { return value; });
    }
    return BigInt(static_cast<long>(payload_.word));
}

size_t ExpressionNode::boxed_number_bytes() const {
    // Only reached through number_bytes for a Rational or a boxed Int, so the second branch may
    // read the block as a BigIntBlock.
    if (kind_ == NodeKind::Rational) return number_memory::bytes_of(rational_value().get_mpq_t());
    return number_memory::bytes_of(static_cast<const BigIntBlock*>(payload_.block)->value.get_mpz_t());
}

const BigRational& ExpressionNode::rational_value() const {
    return static_cast<const RationalBlock*>(payload_.block)->value;
}

std::string_view ExpressionNode::object_name() const { return static_cast<const TextBlock*>(payload_.block)->text; }

std::span<const uint64_t> ExpressionNode::child_indices() const {
    if (is_list_kind()) return operands();
    // Not keeps its operand in the payload word, so this span points into the node itself and is
    // valid only while that node lives.
    if (kind_ == NodeKind::Not) return {&payload_.word, 1};
    if (is_binary_kind()) return {pair(), 2};
    return {};
}

bool ExpressionNode::operator==(const ExpressionNode& o) const {
    if (kind_ != o.kind_) return false;
    switch (kind_) {
        case NodeKind::Bool: return flag_ == o.flag_;
        case NodeKind::Int:
            // Two inline Ints are equal exactly when their stored words are.
            if (!boxed_ && !o.boxed_) return payload_.word == o.payload_.word;
            // Big values never fit in 64 bits, so a small and a big Int always differ.
            if (!boxed_ || !o.boxed_) return false;
            return static_cast<const BigIntBlock*>(payload_.block)->value ==
                   static_cast<const BigIntBlock*>(o.payload_.block)->value;
        case NodeKind::Rational:
            // A shared block is trivially equal; otherwise the values are compared, which for
            // canonical fractions also means equal parts.
            return payload_.block == o.payload_.block ||
                   exact_cmp(rational_value().get_mpq_t(), o.rational_value().get_mpq_t()) == 0;
        case NodeKind::Fluent:
        case NodeKind::Not: return payload_.word == o.payload_.word;
        case NodeKind::Object: {
            if (payload_.block == o.payload_.block) return true;
            return object_name() == o.object_name();
        }
        case NodeKind::And:
        case NodeKind::Or:
        case NodeKind::Plus:
        case NodeKind::Times: {
            if (payload_.block == o.payload_.block) return true;
            // Not memcmp: an empty operand list has no storage, and memcmp of null is undefined.
            auto x = operands(), y = o.operands();
            return std::ranges::equal(x, y);
        }
        // Equals, LE, LT, Minus and Div: equal when they share a block or have the same left and
        // right operands.
        default: return payload_.block == o.payload_.block || (left() == o.left() && right() == o.right());
    }
}

void ExpressionNode::hash(FxHasher& h) const {
    // The kind goes first so a Fluent 3 and a Not 3, which feed the same word, still hash
    // differently.
    h.write_u64(static_cast<uint64_t>(kind_));
    switch (kind_) {
        case NodeKind::Bool: h.write_u8(flag_ ? 1 : 0); break;
        case NodeKind::Int:
            if (boxed_)
                hash_big_int(h, static_cast<const BigIntBlock*>(payload_.block)->value);
            else
                hash_small_int(h, small_int());
            break;
        case NodeKind::Rational:
            // A canonical fraction has one numerator and one denominator per value, so feeding both
            // as Int payloads hashes equal values alike, in time linear in their size.
            hash_big_int(h, rational_value().get_num_mpz_t());
            hash_big_int(h, rational_value().get_den_mpz_t());
            break;
        case NodeKind::Fluent:
        case NodeKind::Not: h.write_u64(payload_.word); break;
        case NodeKind::Object: {
            auto s = object_name();
            h.write_bytes(s.data(), s.size());
            // A terminator byte that UTF-8 text never contains, so adjacent names in a vector
            // cannot blend: ["ab", "c"] and ["a", "bc"] feed different bytes.
            h.write_u8(0xFF);
            break;
        }
        case NodeKind::And:
        case NodeKind::Or:
        case NodeKind::Plus:
        case NodeKind::Times: {
            auto ops = operands();
            // The count goes first for the same reason, separating operand lists of neighbouring
            // nodes.
            h.write_u64(ops.size());
            h.write_bytes(ops.data(), ops.size() * sizeof(uint64_t));
            break;
        }
        default:
            h.write_u64(left());
            h.write_u64(right());
    }
}

std::string ExpressionNode::debug_text() const {
    std::string out = node_kind_name(kind_);
    out += '(';
    switch (kind_) {
        case NodeKind::Bool: out += flag_ ? "true" : "false"; break;
        case NodeKind::Int:
            if (boxed_) {
                const BigInt& value = static_cast<const BigIntBlock*>(payload_.block)->value;
                // A decimal digit per 3.3 bits, twice over: GMP's text and ours.
                out += number_memory::guarded(5 * number_memory::bytes_of(value.get_mpz_t()),
                                              [&] { return value.get_str(); });
            } else {
                out += std::to_string(small_int());
            }
            break;
        case NodeKind::Rational:
            out += number_memory::guarded(5 * number_memory::bytes_of(rational_value().get_mpq_t()), [&] {
                return "Ratio { numer: " + rational_value().get_num().get_str() +
                       ", denom: " + rational_value().get_den().get_str() + " }";
            });
            break;
        case NodeKind::Fluent:
        case NodeKind::Not: out += std::to_string(payload_.word); break;
        case NodeKind::Object: append_escaped(out, object_name()); break;
        case NodeKind::And:
        case NodeKind::Or:
        case NodeKind::Plus:
        // For example "Plus([0, 2])".
        case NodeKind::Times: out += fmt::format("[{}]", fmt::join(operands(), ", ")); break;
        // For example "Minus(0, 1)".
        default: out += fmt::format("{}, {}", left(), right());
    }
    out += ')';
    return out;
}

bool operator==(std::span<const ExpressionNode> a, std::span<const ExpressionNode> b) {
    // Different lengths are unequal before any node is compared; otherwise the nodes are compared
    // pairwise with node equality.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

void hash_expr(FxHasher& h, std::span<const ExpressionNode> v) {
    // The length first, so two vectors whose concatenated nodes match but split differently hash
    // apart.
    h.write_u64(v.size());
    for (const auto& n : v) n.hash(h);
}

std::string debug_text(std::span<const ExpressionNode> v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += v[i].debug_text();
    }
    out += ']';
    return out;
}

ExpressionNode make_operator(std::string_view kind, std::span<const uint64_t> operands) {
    // Too few operands reports the operand count as both length and index, e.g. "not" with none
    // gives "the len is 0 but the index is 0".
    auto need = [&](size_t n) {
        if (operands.size() < n)
            index_out_of_bounds(operands.size(), operands.size());
    };
    // List kinds accept any operand count, zero included; only "not" and the binary operators
    // check the count.
    if (kind == "and") return ExpressionNode::make_list(NodeKind::And, operands);
    if (kind == "or") return ExpressionNode::make_list(NodeKind::Or, operands);
    if (kind == "+") return ExpressionNode::make_list(NodeKind::Plus, operands);
    if (kind == "*") return ExpressionNode::make_list(NodeKind::Times, operands);
    if (kind == "not") {
        need(1);
        return ExpressionNode::make_not(operands[0]);
    }
    NodeKind binary;
    if (kind == "==")
        binary = NodeKind::Equals;
    else if (kind == "<=")
        binary = NodeKind::LE;
    else if (kind == "<")
        binary = NodeKind::LT;
    else if (kind == "-")
        binary = NodeKind::Minus;
    else if (kind == "/")
        binary = NodeKind::Div;
    else
        throw value_error(fmt::format("Unknown operator: {}", kind));
    // Operands past the second are ignored, just as "not" ignores those past the first.
    need(2);
    return ExpressionNode::make_binary(binary, operands[0], operands[1]);
}

BigRational get_rational_from_expression_node(const ExpressionNode& n) {
    if (n.kind() == NodeKind::Int) {
        // A small Int converts directly, without int_value's guarded copy.
        if (n.int_is_small()) return BigRational(BigInt(static_cast<long>(n.small_int())));
        return BigRational(n.int_value());
    }
    if (n.kind() == NodeKind::Rational) {
        const BigRational& value = n.rational_value();
        // The copy is guarded by the size of both parts of the fraction.
        return number_memory::guarded(number_memory::bytes_of(value.get_mpq_t()), [&] { return value; });
    }
    throw expected_a_number();
}

Expression ExpressionManager::put(const ExprVec& vector) {
    // One hash per call: the look-up and the insertion are the same probe, and the key is copied
    // only when it is new.
    const Expression id = expressions_.size();
    // The candidate id is the next dense position: the third distinct vector gets 2, while a
    // repeat returns its earlier id and leaves expressions_ unchanged.
    auto [it, inserted] = expression_ids_.try_emplace(vector, id);
    if (!inserted) return it->second;
    try {
        expressions_.push_back(vector);
    } catch (...) {
        // Without this rollback, a failed push_back would leave an id in the map that points past
        // the end of expressions_.
        expression_ids_.erase(it);  // the two fields must keep holding the same vectors
        throw;
    }
    return id;
}

const ExprVec& ExpressionManager::get(Expression id) const {
    // An id that was never handed out is an internal failure, e.g. id 5 with 3 entries reports
    // "the len is 3 but the index is 5".
    if (id >= expressions_.size())
        index_out_of_bounds(expressions_.size(), id);
    return expressions_[id];
}

}  // namespace halvex
