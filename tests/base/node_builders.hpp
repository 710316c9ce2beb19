// One-letter builders for expression nodes, events and action records, so that test tables read like
// the vectors they describe: {F(0), I(3), Le(0, 1)} is "f0 <= 3".
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/expressions/expressions.hpp"
#include "base/records/records.hpp"
#include "rational.hpp"

namespace halvex::testing {

inline ExpressionNode B(bool v) { return ExpressionNode::make_bool(v); }
inline ExpressionNode I(int64_t v) { return ExpressionNode::make_int(v); }
// A Rational node even when the denominator is 1.
inline ExpressionNode R(long n, long d) { return ExpressionNode::make_rational(q(n, d)); }
inline ExpressionNode F(uint64_t f) { return ExpressionNode::make_fluent(f); }
inline ExpressionNode O(const char* name) { return ExpressionNode::make_object(name); }

inline ExpressionNode And(std::vector<uint64_t> ops) { return ExpressionNode::make_list(NodeKind::And, ops); }
inline ExpressionNode Or(std::vector<uint64_t> ops) { return ExpressionNode::make_list(NodeKind::Or, ops); }
inline ExpressionNode Plus(std::vector<uint64_t> ops) { return ExpressionNode::make_list(NodeKind::Plus, ops); }
inline ExpressionNode Times(std::vector<uint64_t> ops) { return ExpressionNode::make_list(NodeKind::Times, ops); }
inline ExpressionNode Not(uint64_t k) { return ExpressionNode::make_not(k); }

inline ExpressionNode Eq(uint64_t l, uint64_t r) { return ExpressionNode::make_binary(NodeKind::Equals, l, r); }
inline ExpressionNode Le(uint64_t l, uint64_t r) { return ExpressionNode::make_binary(NodeKind::LE, l, r); }
inline ExpressionNode Lt(uint64_t l, uint64_t r) { return ExpressionNode::make_binary(NodeKind::LT, l, r); }
inline ExpressionNode Minus(uint64_t l, uint64_t r) { return ExpressionNode::make_binary(NodeKind::Minus, l, r); }
inline ExpressionNode Div(uint64_t l, uint64_t r) { return ExpressionNode::make_binary(NodeKind::Div, l, r); }

// An event of no particular action or position; tests that care set those themselves.
inline Event event(ExprVec conditions, std::vector<Effect> effects = {}, std::vector<ExprVec> end_conditions = {},
                   std::vector<ExprVec> start_conditions = {}) {
    Event e;
    e.conditions = std::move(conditions);
    e.effects = std::move(effects);
    e.end_conditions = std::move(end_conditions);
    e.start_conditions = std::move(start_conditions);
    return e;
}

// The records of an action whose events all carry the default timing, in list order.
inline ActionEvents untimed_records(std::vector<Event> list) {
    ActionEvents records;
    for (Event& e : list) records.emplace_back(Timing{}, std::move(e));
    return records;
}

}  // namespace halvex::testing
