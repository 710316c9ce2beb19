// Every thread-local scratch object of base/, touched once (see the header).
#include "base/temporal/thread_scratch.hpp"

#include "base/expressions/expressions_utils.hpp"
#include "base/numbers.hpp"
#include "base/temporal/stn.hpp"

namespace halvex {

void prepare_thread_scratch() {
    (void)eval_detail::thread_scratch();
    // Plain weights keep their registers in locals; only exact ones have thread-local registers.
    (void)stn_detail::thread_registers<BigRational>();
    (void)stn_detail::propagation_queue();
}

}  // namespace halvex
