// ExpressionNode, expression vectors, make_operator and ExpressionManager.
//
// A node is immutable once built. Its heavy payloads (big integers, rationals, object names,
// operand lists) live in immutable, reference-counted blocks, so copying any node allocates
// nothing; small integers are held inline. Equality and hashing are by value, independent of that
// layout: an Int never equals a Rational, hashing feeds the tag word first and then the payload.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "utils.hpp"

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
    ExpressionNode(const ExpressionNode& o) : kind_(o.kind_), flag_(o.flag_), a_(o.a_), b_(o.b_), heap_(o.heap_) {
        retain();
    }
    ExpressionNode(ExpressionNode&& o) noexcept
        : kind_(o.kind_), flag_(o.flag_), a_(o.a_), b_(o.b_), heap_(o.heap_) {
        o.heap_ = nullptr;
        o.kind_ = NodeKind::Bool;
    }
    ExpressionNode& operator=(const ExpressionNode& o) {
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
        std::swap(a_, o.a_);
        std::swap(b_, o.b_);
        std::swap(heap_, o.heap_);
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
    bool is_binary_kind() const { return kind_ >= NodeKind::Equals && kind_ != NodeKind::Plus && kind_ != NodeKind::Times; }

    // Payload access; each is valid only for the variant it names.
    bool bool_value() const { return flag_; }
    bool int_is_small() const { return heap_ == nullptr; }
    int64_t small_int() const { return static_cast<int64_t>(a_); }
    BigInt int_value() const;
    const BigRational& rational_value() const;
    uint64_t fluent() const { return a_; }
    uint64_t index() const { return a_; }  // Not
    uint64_t left() const { return a_; }
    uint64_t right() const { return b_; }
    std::string_view object_name() const;
    std::span<const uint64_t> operands() const;
    // Every operand index of an operator node, whatever its arity (empty for constants and fluents).
    std::span<const uint64_t> child_indices() const;

    bool operator==(const ExpressionNode& o) const;
    void hash(FxHasher& h) const;
    std::string debug_text() const;

    // Payload storage; an implementation detail shared with expressions.cpp.
    struct Block {
        uint32_t refs = 1;
        virtual ~Block() = default;
    };

private:
    void retain() const {
        if (heap_) ++heap_->refs;
    }
    void release() {
        if (heap_ && --heap_->refs == 0) delete heap_;
        heap_ = nullptr;
    }

    NodeKind kind_;
    bool flag_ = false;
    uint64_t a_ = 0;  // small Int, Fluent, Not, left operand
    uint64_t b_ = 0;  // right operand
    Block* heap_ = nullptr;
};

using ExprVec = std::vector<ExpressionNode>;

bool operator==(std::span<const ExpressionNode> a, std::span<const ExpressionNode> b);
void hash_expr(FxHasher& h, std::span<const ExpressionNode> v);
// "[Fluent(0), Bool(true)]": the debug text of a list of nodes.
std::string debug_text(std::span<const ExpressionNode> v);

struct ExprVecHash {
    size_t operator()(const ExprVec& v) const {
        FxHasher h;
        hash_expr(h, v);
        return h.finish();
    }
};
struct NodeHash {
    size_t operator()(const ExpressionNode& n) const {
        FxHasher h;
        n.hash(h);
        return h.finish();
    }
};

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
    boost::unordered_flat_map<ExprVec, Expression, ExprVecHash> expression_ids_;
};

}  // namespace halvex
