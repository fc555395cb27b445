#include "port/device.cuh"
#include "simulation/end_of_frame.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <thrust/copy.h>
#include <thrust/execution_policy.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/logical.h>
#include <thrust/transform_reduce.h>

#include "simulation/cloth_forces.h"
#include "simulation/device_math.cuh"
#include "simulation/device_vector_access.cuh"
#include "simulation/solver_base.h"
#include "simulation/thread_blocks.h"

__global__ void update_end(float3* local_positions, float3* world_positions, const float3* x, const int* proxy_map,
                           const int* vertex_object, const Mat4* inv_world_matrices, int n) {
  const unsigned k = port::global_thread_index();
  if (k >= static_cast<unsigned>(n)) return;
  write_back_from_representative(static_cast<int>(k), local_positions, world_positions, x, proxy_map,
                                 vertex_object, inv_world_matrices);
}

void write_back_cloth(SolverBase& s, const float3* x) {
  const int n_cv = s.sizes.num_cloth_vertices;
  if (n_cv <= 0) return;
  PORT_LAUNCH(update_end, port::blocks_for(n_cv, kThreadsPerBlock), kThreadsPerBlock)(
      raw(s.local_positions), raw(s.world_positions), x, raw(s.proxy_map), raw(s.vertex_object),
      raw(s.inv_world_matrices), n_cv);
}

namespace {

constexpr std::uint8_t kHeld = VERTEX_FIXED | VERTEX_PICKED | VERTEX_ATTACHED;

// Mass moments of the free cloth vertices of one object: mass, first
// moments of position and velocity, second moments of position (xx, yy,
// zz, xy, xz, yz) and the moment of momentum x cross m v, in double so a
// piece far from the origin keeps its small rotation.
struct RigidMoments {
  double m = 0.0;
  double mx[3] = {0.0, 0.0, 0.0};
  double mv[3] = {0.0, 0.0, 0.0};
  double mxx[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  double xmv[3] = {0.0, 0.0, 0.0};
  double held = 0.0;  // fixed, picked or attached vertices
};

struct SumMoments {
  __host__ __device__ RigidMoments operator()(const RigidMoments& a, const RigidMoments& b) const {
    RigidMoments r;
    r.m = a.m + b.m;
    for (int k = 0; k < 3; ++k) {
      r.mx[k] = a.mx[k] + b.mx[k];
      r.mv[k] = a.mv[k] + b.mv[k];
      r.xmv[k] = a.xmv[k] + b.xmv[k];
    }
    for (int k = 0; k < 6; ++k) r.mxx[k] = a.mxx[k] + b.mxx[k];
    r.held = a.held + b.held;
    return r;
  }
};

// The moments of vertex i: zero unless it is free (no flag) and has mass;
// a held vertex only counts as held.
struct VertexMoments {
  const float3* x;
  const float3* v;
  const float* mass;
  const std::uint8_t* flags;
  __host__ __device__ RigidMoments operator()(int i) const {
    RigidMoments r;
    const double m = mass[i];
    if ((flags[i] & kHeld) != 0) r.held = 1.0;
    if (flags[i] != 0 || !(m > 0.0)) return r;
    const double p[3] = {x[i].x, x[i].y, x[i].z}, u[3] = {v[i].x, v[i].y, v[i].z};
    r.m = m;
    for (int k = 0; k < 3; ++k) {
      r.mx[k] = m * p[k];
      r.mv[k] = m * u[k];
    }
    r.mxx[0] = m * p[0] * p[0], r.mxx[1] = m * p[1] * p[1], r.mxx[2] = m * p[2] * p[2];
    r.mxx[3] = m * p[0] * p[1], r.mxx[4] = m * p[0] * p[2], r.mxx[5] = m * p[1] * p[2];
    r.xmv[0] = m * (p[1] * u[2] - p[2] * u[1]);
    r.xmv[1] = m * (p[2] * u[0] - p[0] * u[2]);
    r.xmv[2] = m * (p[0] * u[1] - p[1] * u[0]);
    return r;
  }
};

// Angular velocity of the rigid motion that carries the moments' momentum
// and angular momentum about their centre of mass: I w = L. A piece whose
// inertia is degenerate about an axis (a row of vertices) gets no spin
// about it. A held piece has no free rigid motion: none.
float3 rigid_spin(const RigidMoments& r) {
  if (!(r.m > 0.0) || r.held > 0.0) return make_float3(0.0f, 0.0f, 0.0f);
  double c[3], V[3];
  for (int k = 0; k < 3; ++k) c[k] = r.mx[k] / r.m, V[k] = r.mv[k] / r.m;
  // Second moments about the centre.
  const double xx = r.mxx[0] - r.m * c[0] * c[0], yy = r.mxx[1] - r.m * c[1] * c[1];
  const double zz = r.mxx[2] - r.m * c[2] * c[2], xy = r.mxx[3] - r.m * c[0] * c[1];
  const double xz = r.mxx[4] - r.m * c[0] * c[2], yz = r.mxx[5] - r.m * c[1] * c[2];
  const double trace = xx + yy + zz;
  const double eps = 1e-9 * trace;
  double I[3][3] = {{yy + zz + eps, -xy, -xz}, {-xy, xx + zz + eps, -yz}, {-xz, -yz, xx + yy + eps}};
  const double L[3] = {r.xmv[0] - r.m * (c[1] * V[2] - c[2] * V[1]), r.xmv[1] - r.m * (c[2] * V[0] - c[0] * V[2]),
                       r.xmv[2] - r.m * (c[0] * V[1] - c[1] * V[0])};
  const double det = I[0][0] * (I[1][1] * I[2][2] - I[1][2] * I[2][1]) -
                     I[0][1] * (I[1][0] * I[2][2] - I[1][2] * I[2][0]) +
                     I[0][2] * (I[1][0] * I[2][1] - I[1][1] * I[2][0]);
  if (!(trace > 0.0) || !(std::fabs(det) > 0.0)) return make_float3(0.0f, 0.0f, 0.0f);
  double w[3];
  for (int k = 0; k < 3; ++k) {  // Cramer's rule, column k replaced by L
    double A[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) A[i][j] = j == k ? L[i] : I[i][j];
    w[k] = (A[0][0] * (A[1][1] * A[2][2] - A[1][2] * A[2][1]) - A[0][1] * (A[1][0] * A[2][2] - A[1][2] * A[2][0]) +
            A[0][2] * (A[1][0] * A[2][1] - A[1][1] * A[2][0])) /
           det;
  }
  return make_float3(static_cast<float>(w[0]), static_cast<float>(w[1]), static_cast<float>(w[2]));
}

}  // namespace

// One thread per cloth edge (a, b) between two different free vertices:
// they trade the impulse w min(m_a, m_b) r, r being their relative velocity
// less the one their object's rigid spin gives them, into `delta` (atomics:
// vertices share edges). Equal and opposite impulses keep the momentum; a
// rigid motion has r = 0 and is kept. A free vertex beside a fixed one
// (whose velocity, 0, is exact) is pulled towards it alone; edges to
// picked, attached or welded vertices, whose stored velocities are not
// their motion, are left out.
__global__ void smooth_velocity_exchange(float3* delta, const float3* velocities, const float3* x,
                                         const float* vertex_mass, const std::uint8_t* vertex_flags,
                                         const int2* edges, const int* vertex_object, const float3* object_spin,
                                         float w, int n) {
  const unsigned e = port::global_thread_index();
  if (e >= static_cast<unsigned>(n)) return;
  const int2 edge = edges[e];
  const int a = edge.x, b = edge.y;
  if (a == b) return;
  const std::uint8_t fa = vertex_flags[a], fb = vertex_flags[b];
  const bool free_a = fa == 0, free_b = fb == 0;
  if (!(free_a || free_b)) return;
  if ((!free_a && fa != VERTEX_FIXED) || (!free_b && fb != VERTEX_FIXED)) return;
  const float ma = vertex_mass[a], mb = vertex_mass[b];
  if (!(ma > 0.0f) || !(mb > 0.0f)) return;
  const float3 spin = object_spin[vertex_object[free_a ? a : b]];
  const float3 r = (velocities[b] - velocities[a]) - cross(spin, x[b] - x[a]);
  const float3 impulse = (w * fminf(ma, mb)) * r;
  if (free_a) atomic_add(&delta[a], impulse / ma);
  if (free_b) atomic_add(&delta[b], -1.0f * (impulse / mb));
}

// One thread per cloth vertex: velocity += delta, delta := 0.
__global__ void apply_velocity_exchange(float3* velocities, float3* delta, int n) {
  const unsigned i = port::global_thread_index();
  if (i >= static_cast<unsigned>(n)) return;
  velocities[i] = velocities[i] + delta[i];
  delta[i] = make_float3(0.0f, 0.0f, 0.0f);
}

void smooth_velocities(SolverBase& s, std::int64_t passes) {
  const int n_cv = s.sizes.num_cloth_vertices, n_ce = s.sizes.num_cloth_edges, n_o = s.sizes.num_objects;
  if (n_cv <= 0 || n_ce <= 0 || passes <= 0 || n_o <= 0) return;
  // Each cloth object's rigid spin, from its free vertices (cloth objects
  // come first; their vertices are contiguous).
  std::vector<int> offsets(static_cast<std::size_t>(n_o));
  thrust::copy(s.vertex_offsets.begin(), s.vertex_offsets.begin() + n_o, offsets.begin());
  std::vector<float3> spins(static_cast<std::size_t>(n_o), make_float3(0.0f, 0.0f, 0.0f));
  const VertexMoments moments{raw(s.world_positions), raw(s.velocities), raw(s.vertex_mass), raw(s.vertex_flags)};
  for (int o = 0; o < n_o; ++o) {
    const int first = offsets[o];
    const int last = std::min(o + 1 < n_o ? offsets[o + 1] : n_cv, n_cv);
    if (first >= last) continue;
    spins[o] = rigid_spin(thrust::transform_reduce(thrust::device, thrust::counting_iterator<int>(first),
                                                   thrust::counting_iterator<int>(last), moments, RigidMoments{},
                                                   SumMoments{}));
  }
  thrust::device_vector<float3> object_spin(spins.begin(), spins.end());
  float3* delta = raw(s.spare_vectors);
  (void)cudaMemsetAsync(delta, 0, static_cast<std::size_t>(n_cv) * sizeof(float3));
  for (std::int64_t p = 0; p < passes; ++p) {
    PORT_LAUNCH(smooth_velocity_exchange, port::blocks_for(n_ce, kThreadsPerBlock), kThreadsPerBlock)(
        delta, raw(s.velocities), raw(s.world_positions), raw(s.vertex_mass), raw(s.vertex_flags), raw(s.edges),
        raw(s.vertex_object), raw(object_spin), kVelocitySmoothingWeight, n_ce);
    PORT_LAUNCH(apply_velocity_exchange, port::blocks_for(n_cv, kThreadsPerBlock), kThreadsPerBlock)(
        raw(s.velocities), delta, n_cv);
  }
}

namespace {

// Row i of the cloth state is finite in all three arrays.
struct RowIsFinite {
  const float3* world;
  const float3* local;
  const float3* velocity;
  __host__ __device__ bool operator()(int i) const {
    return is_finite(world[i]) && is_finite(local[i]) && is_finite(velocity[i]);
  }
};

int cloth_rows(const SolverBase& s) { return std::max(0, s.sizes.num_cloth_vertices); }

}  // namespace

bool cloth_state_is_finite(const SolverBase& s) {
  const int n = cloth_rows(s);
  // One pass, so one read-back per frame.
  const RowIsFinite row{raw(s.world_positions), raw(s.local_positions), raw(s.velocities)};
  return thrust::all_of(thrust::device, thrust::counting_iterator<int>(0), thrust::counting_iterator<int>(n), row);
}
