// DeltaSTN<W>: the incremental simple temporal network. It stores difference constraints
// time(x) - time(y) <= w between opaque 64-bit node keys and keeps, after every addition, the earliest
// non-negative time of every node and whether the constraints so far can all be met.
//
// Invariants that matter most:
// - every node has a distance (its time negated, never above 0) and a list of outgoing constraints;
//   a node enters with distance 0 and an empty list, and distances only ever decrease;
// - constraint lists are immutable and shared by reference count between a network and its copies,
//   so a copy costs one pass over the nodes, however many constraints they carry;
// - the newest constraint from x to y is always the tightest (a looser one is never stored);
// - once inconsistent, the network never changes again.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/containers/persistent_list.hpp"
#include "base/errors.hpp"
#include "base/hash.hpp"

namespace halvex {

// A time point: the point number in the high 32 bits, the instance number in the low 32 bits.
using StnKey = uint64_t;

constexpr StnKey stn_key(uint32_t point, uint32_t instance) noexcept {
    return (static_cast<uint64_t>(point) << 32) | instance;
}

// One outgoing constraint of a node: time(node) - time(destination) <= weight.
template <class W>
struct DeltaNeighbor {
    StnKey destination;
    W weight;
};

// The outgoing constraints of one node, newest first; older (looser) ones stay behind newer ones.
template <class W>
using DeltaNeighbors = PersistentList<DeltaNeighbor<W>>;

namespace stn_detail {

// Scratch numbers of one add(). Big-number weights keep them per thread so that their limbs are
// reused from call to call instead of being allocated for every comparison; plain doubles use locals.
// Both thread-locals below are made up front by prepare_thread_scratch() (thread_scratch.hpp).
template <class W>
struct Registers {
    W sum{};
    W bound{};
    W diff{};
};

template <class W>
inline constexpr bool kPlainWeight = std::is_arithmetic_v<W>;

template <class W>
Registers<W>& thread_registers() {
    thread_local Registers<W> registers;
    return registers;
}

// The FIFO of a propagation, kept per thread so a growing network allocates it once. add() calls
// nothing that could re-enter it.
inline std::vector<StnKey>& propagation_queue() {
    thread_local std::vector<StnKey> queue;
    return queue;
}

}  // namespace stn_detail

template <class W>
class DeltaSTN {
public:
    using Key = StnKey;
    using Weight = W;

    struct Node {
        W distance{};                 // minus the node's time
        DeltaNeighbors<W> neighbors;  // outgoing constraints, newest (tightest) first
    };
    // Distances and adjacency share one entry per node: both always hold the same keys, one probe
    // serves a propagation step and a copy rehashes each node once.
    using NodeMap = boost::unordered_flat_map<Key, Node, FxHash>;

    // An empty, consistent network. Comparisons allow `tolerance` of slack (0 for exact weights).
    explicit DeltaSTN(W tolerance) : tolerance_(std::move(tolerance)) {}

    // Copying (the implicit copy constructor) shares every constraint list and copies the node map:
    // a later add() on either side replaces only its own map entries, so parent and child never see
    // each other's additions.

    // Stores time(x) - time(y) <= w and moves the times forward as far as it forces; a constraint set
    // that cannot be met only clears consistent(). `w` must not refer into this network.
    void add(Key x, Key y, const W& w) {
        if (!consistent_) return;
        if constexpr (stn_detail::kPlainWeight<W>) {
            stn_detail::Registers<W> registers;
            add_with(x, y, w, registers);
        } else {
            add_with(x, y, w, stn_detail::thread_registers<W>());
        }
    }

    bool consistent() const noexcept { return consistent_; }
    const W& tolerance() const noexcept { return tolerance_; }

    // Every node with its distance and constraints; iteration order is the map's, not insertion order.
    const NodeMap& nodes() const noexcept { return nodes_; }
    size_t size() const noexcept { return nodes_.size(); }
    bool contains(Key k) const { return nodes_.contains(k); }

    // The node's distance (its time is minus this), or null when the node is not in the network.
    const W* distance(Key k) const {
        auto it = nodes_.find(k);
        return it == nodes_.end() ? nullptr : &it->second.distance;
    }
    // The node's outgoing constraints, or null when the node is not in the network.
    const DeltaNeighbors<W>* neighbors(Key k) const {
        auto it = nodes_.find(k);
        return it == nodes_.end() ? nullptr : &it->second.neighbors;
    }

private:
    using Registers = stn_detail::Registers<W>;

    void add_with(Key x, Key y, const W& w, Registers& r);
    Node& node_in_network(Key k) {
        auto it = nodes_.find(k);
        if (it == nodes_.end()) internal_failure("temporal network constraint leads to an unknown node");
        return it->second;
    }

    NodeMap nodes_;
    W tolerance_;
    bool consistent_ = true;
};

template <class W>
void DeltaSTN<W>::add_with(Key x, Key y, const W& w, Registers& r) {
    using std::swap;

    // Enter x, then y. Entering y may move x's slot, so look x up again only when it did.
    auto ix = nodes_.try_emplace(x).first;
    auto [iy, y_entered] = nodes_.try_emplace(y);
    if (y_entered) ix = nodes_.find(x);
    Node& nx = ix->second;
    Node& ny = iy->second;  // the same node as nx for a self-constraint

    // Store the constraint unless the newest one towards y is already tighter, up to the tolerance.
    bool store = true;
    for (const DeltaNeighbor<W>& e : nx.neighbors) {
        if (e.destination == y) {
            r.sum = tolerance_ + w;
            store = !(r.sum >= e.weight);
            break;
        }
    }
    if (store) nx.neighbors = nx.neighbors.append(DeltaNeighbor<W>{y, w});

    r.sum = nx.distance + w;
    r.bound = ny.distance - tolerance_;
    if (!(r.sum < r.bound)) return;
    swap(ny.distance, r.sum);

    // Label-correcting propagation from y. No node is entered from here on, so references into the
    // map stay valid; a node may be queued several times.
    std::vector<Key>& queue = stn_detail::propagation_queue();
    queue.clear();
    queue.push_back(y);
    for (size_t head = 0; head < queue.size(); ++head) {
        const Node& nu = node_in_network(queue[head]);
        // Every constraint, shadowed ones included; nu.distance is re-read each time because a
        // self-constraint of u may have just lowered it.
        for (const DeltaNeighbor<W>& e : nu.neighbors) {
            W& dz = node_in_network(e.destination).distance;
            r.sum = nu.distance + e.weight;
            r.bound = dz - tolerance_;
            if (!(r.sum < r.bound)) continue;
            if (e.destination == y) {
                // The improvement came back to y through a constraint of the new weight: the new
                // constraint closes a negative cycle. Distances already lowered stay lowered.
                r.diff = e.weight - w;
                r.bound = -tolerance_;
                if (r.bound <= r.diff && r.diff <= tolerance_) {
                    consistent_ = false;
                    return;
                }
            }
            swap(dz, r.sum);
            queue.push_back(e.destination);
        }
    }
}

}  // namespace halvex
