#pragma once
// The contact list in an order set by its records alone.

#include <thrust/device_vector.h>

#include "simulation/normal_constraint.h"

// Sorts a detection's records within each kind (the first `pp` point-point,
// the next `tp` triangle-point, the next `ee` edge-edge; only those below
// `capacity` are stored) by their vertex indices, then weights. Detection
// threads append records in the order they finish, which the machine's load
// decides; the kernels that read the list break ties (equal distances) by
// record index, so the list's order must not depend on that.
void order_contact_records(thrust::device_vector<UnifiedNormalConstraint>& records, int capacity, int pp, int tp,
                           int ee);
