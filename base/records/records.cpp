// Debug texts of the task records, in the structural form the Python representations return.
#include "base/records/records.hpp"

namespace halvex {

namespace {

// Lays out the lists as "[a, b]", with ", " only between items, so an empty list gives "[]"; Event
// uses it for both its start and end conditions.
void append_vec_list(std::string& out, const std::vector<ExprVec>& lists) {
    out += '[';
    for (size_t i = 0; i < lists.size(); ++i) {
        if (i) out += ", ";
        out += halvex::debug_text(lists[i]);
    }
    out += ']';
}

}  // namespace

std::string Action::debug_text() const { return "Action { idx: " + std::to_string(idx) + " }"; }

// The delay is printed as numerator and denominator apart. As a canonical rational, 1/2 gives
// "Ratio { numer: 1, denom: 2 }" and the sign stays on the numerator.
std::string Timing::debug_text() const {
    std::string out = "Timing { start: ";
    out += start ? "true" : "false";
    out += ", delay: Ratio { numer: ";
    out += delay.get_num().get_str();
    out += ", denom: ";
    out += delay.get_den().get_str();
    out += " } }";
    return out;
}

std::string Effect::debug_text() const {
    // The namespace qualifier is needed: inside a member, an unqualified debug_text would find
    // Effect::debug_text and hide the free function.
    return "Effect { fluent: " + std::to_string(fluent) + ", value: " + halvex::debug_text(value) + " }";
}

std::string Event::debug_text() const {
    std::string out = "Event { action: ";
    out += action.debug_text();
    out += ", pos: ";
    out += std::to_string(pos);
    out += ", conditions: ";
    out += halvex::debug_text(conditions);
    out += ", start_conditions: ";
    append_vec_list(out, start_conditions);
    out += ", end_conditions: ";
    append_vec_list(out, end_conditions);
    // Effects are joined the same way as append_vec_list, but through their own member debug_text.
    out += ", effects: [";
    for (size_t i = 0; i < effects.size(); ++i) {
        if (i) out += ", ";
        out += effects[i].debug_text();
    }
    out += "] }";
    return out;
}

}  // namespace halvex
