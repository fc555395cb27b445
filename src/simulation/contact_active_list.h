#pragma once
// The records of a contact list that can act in one evaluation: detection
// keeps every pair within its distance, while a step bound or a barrier
// term sees only pairs that a step can bring within the barrier's reach.
// The list holds their indices into the contact list, in the list's order,
// so a kernel over it does the same work per record as over the whole list.

#include <cstdint>

#include <thrust/device_vector.h>

#include "simulation/normal_constraint.h"

class ContactActiveList {
 public:
  // Records [0, count) whose last measured distance (rec.distance) is at
  // most `limit`, and the triangle-point records [0, tp_count) of a cloth
  // vertex marked in `inside` (n_cv entries; null: none), whose bound does
  // not fall with the distance. Returns how many there are.
  int select_within(const UnifiedNormalConstraint* records, int tp_count, int count, const std::uint8_t* inside,
                    int num_cloth_vertices, float limit);
  // The same, from the records `candidates` names (n of them, ascending).
  int select_within(const UnifiedNormalConstraint* records, int tp_count, const int* candidates, int n,
                    const std::uint8_t* inside, int num_cloth_vertices, float limit);
  // Records [0, count) whose pass distance is at most `limit` or whose
  // barrier block (rec.hessian) is not zero.
  int select_near_at_pass_or_curved(const UnifiedNormalConstraint* records, int count, float limit);
  // Records [0, count) whose barrier block acts in the Hessian product: a
  // block that is not zero, at a distance inside (1e-6, cutoff).
  int select_with_hessian(const UnifiedNormalConstraint* records, int count, float cutoff);

  // The distances of records [0, count) at a detection pass: records
  // [0, first_collider) measured at x (point-point, their weights fixed),
  // the others as their last classification at x left them (rec.distance).
  void keep_pass_distances(const UnifiedNormalConstraint* records, const float3* x, int first_collider, int count);
  // Records [0, count) whose pass distance is at most `limit`; those before
  // `first_collider` come first (leading()). While every gap has changed by
  // at most `slack` less than limit - reach since the pass, the list holds
  // every record within `reach`.
  int select_near_at_pass(int first_collider, int count, float limit);
  // How many of the listed records come before first_collider.
  int leading() const { return leading_; }

  const int* indices() const { return thrust::raw_pointer_cast(list_.data()); }
  int size() const { return size_; }

 private:
  thrust::device_vector<int> list_;
  thrust::device_vector<float> pass_distance_;
  int size_ = 0;
  int leading_ = 0;
};

// Whether the contact kernels run over the whole list: the environment
// variable SORVEL_CONTACT_FULL_LIST set to anything but "0" asks for it (a
// check that the active list leaves every result as it is).
bool contact_full_list();
