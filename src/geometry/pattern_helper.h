// The process-wide pattern helper: the current pattern outlines on the
// device, each closed loop moved by its own 4x4 transform, with a nearest-edge
// query against them and a self-intersection test of a polygon given in the
// call.
#pragma once

#include <mutex>
#include <vector>

#include "device_buffer.cuh"
#include "geometry/lbvh_2d.h"

class PatternHelper {
 public:
  // The one helper, constructed on first use (safe against concurrent first
  // calls) and destroyed at process exit. Runs the GPU start-up on every call.
  static PatternHelper& instance();

  // Replaces the stored pattern. points: x, y pairs of all loops one after
  // another (an odd last float is ignored); loop_sizes: points per closed
  // loop; transforms: 16 floats per loop, a row-major 4x4 matrix applied to
  // (x, y, 0, 1). Points past the sum of the sizes keep their coordinates
  // and belong to no edge. With no points nothing changes. Throws
  // std::runtime_error, leaving the stored pattern unchanged, when a size is
  // negative, the sizes sum to more than the points, or the transforms hold
  // fewer than 16 floats per loop.
  void update_edges(const std::vector<float>& points, const std::vector<int>& loop_sizes,
                    const std::vector<float>& transforms);

  // The stored edge nearest to q and the parameter in [0, 1] of the closest
  // point along it; (-1, 0) when no edge is stored.
  void find_nearest_edge(float2 q, int& edge_index, float& weight);

  // True when the closed polygon through the points (x, y pairs) crosses
  // itself; then edge_index and weight name an edge of a crossing and the
  // parameter along it. No points: false; one or two points: true; in both
  // cases the outputs are untouched. Does not touch the stored pattern.
  bool check_edge_intersection(const std::vector<float>& points, int& edge_index, float& weight);

  lbvh2d::Tree tree;                    // edge hierarchy over `edges`
  DeviceBuffer<float2> points;          // pattern points after the per-loop transforms
  DeviceBuffer<int2> edges;             // closed-loop edges, as point indices
  DeviceBuffer<int> loop_offsets;       // exclusive prefix sums of the loop sizes, L + 1 entries
  bool built = false;                   // set by the first update that reached the tree rebuild

 private:
  PatternHelper() = default;
  PatternHelper(const PatternHelper&) = delete;
  PatternHelper& operator=(const PatternHelper&) = delete;

  std::mutex mutex_;  // serialises updates and queries of the stored pattern
};
