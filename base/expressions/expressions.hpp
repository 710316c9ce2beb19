// ExpressionNode, expression vectors, make_operator and ExpressionManager.
//
// A node is immutable once built and is two words: the tag byte (plus the Bool value and a flag
// telling whether the payload word is a block pointer) and one payload word. Small integers,
// fluent numbers and the operand of Not sit in that word; every heavier payload (big integers,
// rationals, object names, operand lists, the two operands of a binary operator) lives in an
// immutable, reference-counted block, so copying any node allocates nothing. States hold only
// constants, which never need a block except for big numbers and names, so a state's fluent vector
// stays 16 bytes per fluent. Equality and hashing are by value, independent of that layout: an Int
// never equals a Rational, hashing feeds the tag word first and then the payload.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/numbers.hpp"

namespace halvex {

enum class NodeKind : uint8_t {
    Bool = 0,
    Int = 1,
    Rational = 2,
    Fluent = 3,
    Object = 4,
    And = 5,
    Or = 6,
    Not = 7,
    Equals = 8,
    LE = 9,
    LT = 10,
    Plus = 11,
    Minus = 12,
    Times = 13,
    Div = 14,
};

const char* node_kind_name(NodeKind k);

class ExpressionNode {
public:
    ExpressionNode() : kind_(NodeKind::Bool) {}  // Bool(false)
    ExpressionNode(const ExpressionNode& o) noexcept
        : kind_(o.kind_), flag_(o.flag_), boxed_(o.boxed_), payload_(o.payload_) {
        retain();
    }
    ExpressionNode(ExpressionNode&& o) noexcept
        : kind_(o.kind_), flag_(o.flag_), boxed_(o.boxed_), payload_(o.payload_) {
        o.boxed_ = false;
        o.kind_ = NodeKind::Bool;
    }
    ExpressionNode& operator=(const ExpressionNode& o) noexcept {
        if (this != &o) {
            ExpressionNode tmp(o);
            swap(tmp);
        }
        return *this;
    }
    ExpressionNode& operator=(ExpressionNode&& o) noexcept {
        if (this != &o) {
            ExpressionNode tmp(std::move(o));
            swap(tmp);
        }
        return *this;
    }
    ~ExpressionNode() { release(); }
    void swap(ExpressionNode& o) noexcept {
        std::swap(kind_, o.kind_);
        std::swap(flag_, o.flag_);
        std::swap(boxed_, o.boxed_);
        std::swap(payload_, o.payload_);
    }

    // Constructors per variant.
    static ExpressionNode make_bool(bool v);
    static ExpressionNode make_int(int64_t v);
    static ExpressionNode make_int(const BigInt& v);
    // Always a Rational node, whatever its denominator.
    static ExpressionNode make_rational(const BigRational& v);
    // The numeric canonical form: Int when the denominator is 1, Rational otherwise.
    static ExpressionNode make_number(const BigRational& v);
    static ExpressionNode make_fluent(uint64_t fluent);
    static ExpressionNode make_object(std::string_view name);
    static ExpressionNode make_list(NodeKind kind, std::span<const uint64_t> operands);  // And, Or, Plus, Times
    static ExpressionNode make_not(uint64_t operand);
    static ExpressionNode make_binary(NodeKind kind, uint64_t left, uint64_t right);  // Equals .. Div

    NodeKind kind() const { return kind_; }
    bool is_constant() const { return kind_ <= NodeKind::Object && kind_ != NodeKind::Fluent; }
    bool is_numeric() const { return kind_ == NodeKind::Int || kind_ == NodeKind::Rational; }
    bool is_list_kind() const {
        return kind_ == NodeKind::And || kind_ == NodeKind::Or || kind_ == NodeKind::Plus || kind_ == NodeKind::Times;
    }
    bool is_binary_kind() const {
        return kind_ >= NodeKind::Equals && kind_ != NodeKind::Plus && kind_ != NodeKind::Times;
    }

    // Payload access; each is valid only for the variant it names.
    bool bool_value() const { return flag_; }
    bool int_is_small() const { return !boxed_; }
    int64_t small_int() const { return static_cast<int64_t>(payload_.word); }
    BigInt int_value() const;
    const BigRational& rational_value() const;
    // What a number's digits take: one word for an inline Int, the limbs (with their headers) of a
    // boxed Int or of a Rational's two parts; 0 for the other kinds.
    size_t number_bytes() const {
        if (kind_ == NodeKind::Int && !boxed_) return sizeof(uint64_t);
        return is_numeric() ? boxed_number_bytes() : 0;
    }
    uint64_t fluent() const { return payload_.word; }
    uint64_t index() const { return payload_.word; }  // Not
    uint64_t left() const { return pair()[0]; }
    uint64_t right() const { return pair()[1]; }
    std::string_view object_name() const;
    std::span<const uint64_t> operands() const {
        return static_cast<const ListBlock*>(payload_.block)->operands;
    }
    // Every operand index of an operator node, whatever its arity (empty for constants and fluents).
    std::span<const uint64_t> child_indices() const;

    bool operator==(const ExpressionNode& o) const;
    void hash(FxHasher& h) const;
    std::string debug_text() const;

private:
    size_t boxed_number_bytes() const;
    // `reduce` false: the caller vouches that `v` is already canonical.
    static ExpressionNode make_rational_node(const BigRational& v, bool reduce);

public:
    // Payload storage; an implementation detail shared with expressions.cpp.
    struct Block {
        uint32_t refs = 1;
        virtual ~Block() = default;
    };
    // The operands of a binary operator, left then right.
    struct PairBlock final : Block {
        uint64_t operands[2];
        PairBlock(uint64_t l, uint64_t r) : operands{l, r} {}
    };
    // The operands of And, Or, Plus and Times.
    struct ListBlock final : Block {
        std::vector<uint64_t> operands;
        explicit ListBlock(std::span<const uint64_t> ops) : operands(ops.begin(), ops.end()) {}
    };

private:
    const uint64_t* pair() const { return static_cast<const PairBlock*>(payload_.block)->operands; }
    void retain() const {
        if (boxed_) ++payload_.block->refs;
    }
    void release() {
        if (boxed_ && --payload_.block->refs == 0) delete payload_.block;
        boxed_ = false;
    }
    void set_block(Block* b) {
        payload_.block = b;
        boxed_ = true;
    }

    // The one payload word: which member is live follows from boxed_ (block) and the kind (word).
    union Payload {
        uint64_t word;
        Block* block;
    };

    NodeKind kind_;
    bool flag_ = false;   // the value of a Bool
    bool boxed_ = false;  // payload_ holds an owned reference to a block
    Payload payload_{0};
};
static_assert(sizeof(ExpressionNode) == 16, "a fluent value is two words");

using ExprVec = std::vector<ExpressionNode>;

bool operator==(std::span<const ExpressionNode> a, std::span<const ExpressionNode> b);
// Feeds the length, then every node: the words FxHash gives an expression vector.
void hash_expr(FxHasher& h, std::span<const ExpressionNode> v);
// "[Fluent(0), Bool(true)]": the debug text of a list of nodes.
std::string debug_text(std::span<const ExpressionNode> v);

// The operator table shared by the Python node constructor, splitting and the heuristics.
// Unknown kinds raise ValueError "Unknown operator: <kind>"; too few operands is an internal failure.
ExpressionNode make_operator(std::string_view kind, std::span<const uint64_t> operands);

// Int n -> n/1, Rational -> its value, anything else ValueError "Expected a number!".
BigRational get_rational_from_expression_node(const ExpressionNode& n);

// The debug text of an index-arithmetic error.
enum class ArithmeticError { Overflow };
inline const char* debug_text(ArithmeticError) { return "Overflow"; }

// Dense ids of interned expression vectors.
using Expression = uint64_t;

class ExpressionManager {
public:
    Expression put(const ExprVec& vector);
    const ExprVec& get(Expression id) const;
    size_t size() const { return expressions_.size(); }

private:
    std::vector<ExprVec> expressions_;
    boost::unordered_flat_map<ExprVec, Expression, FxHash> expression_ids_;
};

}  // namespace halvex
