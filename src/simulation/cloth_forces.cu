// The cloth force kernels (contracts in cloth_forces.h). Every output is
// accumulated with float atomics: neighbouring elements share vertices and
// edges, so several threads add into one entry.
#include "port/device.cuh"
#include "simulation/cloth_forces.h"

#include <cmath>

#include "simulation/device_math.cuh"

namespace {

constexpr float kMembraneLengthThreshold = 1e-6f;
constexpr float kRestDeterminantThreshold = 1e-6f;
constexpr float kHingeNormalThreshold = 1e-6f;
constexpr double kSpringLengthThreshold = 1e-8;
constexpr float kSpringStiffnessLength = 4000.0f;  // k = this / rest length
constexpr float kSpringSigmaFloor = -0.001f;
constexpr float kStitchLengthThreshold = 1e-7f;
constexpr float kStitchRestFloor = 1e-6f;
constexpr float kStitchForceCap = 100000.0f;  // stiffness at most |cap / C|

// Index of the calling thread, or -1 when it is at or beyond n.
__device__ inline int element_index(int n) {
  const unsigned i = port::global_thread_index();
  return i < static_cast<unsigned>(n) ? static_cast<int>(i) : -1;
}

__device__ inline void add_block(Mat3* blocks, int index, const Mat3& b) {
  if (blocks) atomic_add(&blocks[index], b);
}

__device__ inline void add_energy(float* energy, int vertex, float value) {
  if (energy) atomicAdd(&energy[vertex], value);
}

// (I - u u^T) * s: the derivative of a normalisation u = v / |v| with s = 1 / |v|.
__host__ __device__ inline Mat3 normalisation_derivative(float3 u, float inv_length) {
  return (mat3_identity() - outer(u, u)) * inv_length;
}

// Adds -k g_p g_q^T at the edge of triangle t joining p and q, in the edge's
// stored orientation (rows of its lower vertex). Nothing when t has no such edge.
__device__ inline void add_gauss_newton_edge_block(Mat3* off_diagonal, const int3* triangles, const int2* edges,
                                                   int t, int p, int q, float3 gp, float3 gq, float k) {
  if (t < 0) return;
  const int3 te = triangles[t];
  const int ids[3] = {te.x, te.y, te.z};
  for (int id : ids) {
    if (id < 0) continue;
    const int2 e = edges[id];
    if (e.x == p && e.y == q) {
      atomic_add(&off_diagonal[id], outer(gp, gq) * -k);
      return;
    }
    if (e.x == q && e.y == p) {
      atomic_add(&off_diagonal[id], outer(gq, gp) * -k);
      return;
    }
  }
}

}  // namespace

// One thread per cloth triangle.
__global__ void compute_BW_FEM(Mat3* off_diagonal, Mat3* diagonal, float3* forces, float* energy,
                               const float3* x, const int3* triangles, const int2* edges,
                               const int* /*vertex_object*/, const float* /*unused*/, const Mat2* triangle_rest,
                               int n) {
  const int t = element_index(n);
  if (t < 0) return;
  const Mat2 D = triangle_rest[t];
  const float det = determinant(D);
  if (!(fabsf(det) >= kRestDeterminantThreshold)) return;
  const Mat2 G = inverse_or_zero(D, kRestDeterminantThreshold);
  const float area = 0.5f * fabsf(det);

  const int3 tri = triangles[t];
  const int2 ab = edges[tri.x];
  const int A = ab.x, B = ab.y, C = edges[tri.y].y;
  const float3 xA = x[A];
  const float3 e1 = x[B] - xA, e2 = x[C] - xA;
  const float G00 = G.m[0][0], G01 = G.m[0][1], G10 = G.m[1][0], G11 = G.m[1][1];
  const float3 wu = G00 * e1 + G10 * e2;
  const float3 wv = G01 * e1 + G11 * e2;

  const float lu = length(wu), lv = length(wv);
  const float inv_lu = lu > kMembraneLengthThreshold ? 1.0f / lu : 0.0f;
  const float inv_lv = lv > kMembraneLengthThreshold ? 1.0f / lv : 0.0f;
  const float3 nu = wu * inv_lu, nv = wv * inv_lv;
  const float Cu = lu - 1.0f, Cv = lv - 1.0f;
  const float c = dot(nu, nv);

  const float s = -kMembraneStiffness * area;
  const float3 dc_du = (nv - c * nu) * inv_lu;
  const float3 dc_dv = (nu - c * nv) * inv_lv;
  const float3 g_Bu = G00 * nu, g_Bv = G01 * nv, g_Cu = G10 * nu, g_Cv = G11 * nv;
  const float3 g_Bc = G00 * dc_du + G01 * dc_dv, g_Cc = G10 * dc_du + G11 * dc_dv;
  const float3 f_B = s * (Cu * g_Bu + Cv * g_Bv + c * g_Bc);
  const float3 f_C = s * (Cu * g_Cu + Cv * g_Cv + c * g_Cc);
  atomic_add(&forces[A], -(f_B + f_C));
  atomic_add(&forces[B], f_B);
  atomic_add(&forces[C], f_C);
  add_energy(energy, A, 0.5f * kMembraneStiffness * area * (Cu * Cu + Cv * Cv + c * c));

  if (!diagonal && !off_diagonal) return;
  // Gauss-Newton blocks of stretch and shear, plus the stretch measures'
  // curvature only where a column is stretched: under compression that term
  // is negative and would make the implicit system indefinite.
  const Mat3 Pu = normalisation_derivative(nu, inv_lu) * fmaxf(Cu, 0.0f);
  const Mat3 Pv = normalisation_derivative(nv, inv_lv) * fmaxf(Cv, 0.0f);
  const Mat3 K_BB = s * (outer(g_Bu, g_Bu) + outer(g_Bv, g_Bv) + outer(g_Bc, g_Bc) + Pu * (G00 * G00) +
                         Pv * (G01 * G01));
  const Mat3 K_CC = s * (outer(g_Cu, g_Cu) + outer(g_Cv, g_Cv) + outer(g_Cc, g_Cc) + Pu * (G10 * G10) +
                         Pv * (G11 * G11));
  const Mat3 K_BC = s * (outer(g_Bu, g_Cu) + outer(g_Bv, g_Cv) + outer(g_Bc, g_Cc) + Pu * (G00 * G10) +
                         Pv * (G01 * G11));
  if (diagonal) {
    atomic_add(&diagonal[A], K_BB + K_BC + transpose(K_BC) + K_CC);
    atomic_add(&diagonal[B], K_BB);
    atomic_add(&diagonal[C], K_CC);
  }
  if (off_diagonal) {
    atomic_add(&off_diagonal[tri.x], -(K_BB + transpose(K_BC)));
    atomic_add(&off_diagonal[tri.y], -(K_BC + K_CC));
    atomic_add(&off_diagonal[tri.z], B < C ? K_BC : transpose(K_BC));
  }
}

// One thread per cloth edge.
__global__ void compute_quadratic_Bending_IBM(Mat3* /*off_diagonal*/, Mat3* diagonal, Mat3* /*pair*/,
                                              float3* forces, float* energy, const float4* ibm_q, const float3* x,
                                              const int2* edges, const int2* /*edge_triangles*/,
                                              const int3* /*triangles*/, const int2* edge_opposite_vertices, int n,
                                              float k) {
  const int e = element_index(n);
  if (e < 0) return;
  const int2 o = edge_opposite_vertices[e];
  if (o.x < 0 || o.y < 0) return;
  const int2 ab = edges[e];
  const int v[4] = {ab.x, ab.y, o.x, o.y};
  const float4 q4 = ibm_q[e];
  const float q[4] = {q4.x, q4.y, q4.z, q4.w};
  float3 s = make_float3(0.0f, 0.0f, 0.0f);
  for (int j = 0; j < 4; ++j) s += q[j] * x[v[j]];
  if (forces)
    for (int j = 0; j < 4; ++j) atomic_add(&forces[v[j]], (-k * q[j]) * s);
  add_energy(energy, v[0], 0.5f * k * squared_length(s));
  if (diagonal)
    for (int j = 0; j < 4; ++j) atomic_add(&diagonal[v[j]], mat3_identity(-k * q[j] * q[j]));
}

// One thread per cloth edge (a, b) with opposite vertices o0 (slot x) and o1 (slot y).
__global__ void compute_dihedral_bending_Fizt(Mat3* off_diagonal, Mat3* diagonal, Mat3* pair, float3* forces,
                                              const float3* x, const int2* edges, const int2* edge_triangles,
                                              const int3* triangles, const int2* edge_opposite_vertices, int n,
                                              float k) {
  const int e = element_index(n);
  if (e < 0) return;
  const int2 o = edge_opposite_vertices[e];
  if (o.x < 0 || o.y < 0) return;
  const int2 ab = edges[e];
  const int a = ab.x, b = ab.y, o0 = o.x, o1 = o.y;
  const float3 xa = x[a], xb = x[b], xo0 = x[o0], xo1 = x[o1];

  const float3 p0 = xa - xo0, q0 = xb - xo0;  // N0 = p0 x q0
  const float3 p1 = xb - xo1, q1 = xa - xo1;  // N1 = p1 x q1
  const float3 N0 = cross(p0, q0), N1 = cross(p1, q1);
  const float l0 = length(N0), l1 = length(N1);
  const float inv_l0 = l0 > kHingeNormalThreshold ? 1.0f / l0 : 0.0f;
  const float inv_l1 = l1 > kHingeNormalThreshold ? 1.0f / l1 : 0.0f;
  const float3 n0 = N0 * inv_l0, n1 = N1 * inv_l1;
  const float3 edge_dir = normalized(xb - xa, kHingeNormalThreshold);

  const float cos_t = dot(n0, n1);
  const float sin_t = dot(cross(n0, n1), edge_dir);
  const float theta = atan2f(sin_t, cos_t);

  // d theta / d n0 and d n1 with the edge direction held fixed, then through
  // each normalisation and the two cross products.
  const float3 h0 = cos_t * cross(n1, edge_dir) - sin_t * n1;
  const float3 h1 = cos_t * cross(edge_dir, n0) - sin_t * n0;
  const float3 m0 = normalisation_derivative(n0, inv_l0) * h0;
  const float3 m1 = normalisation_derivative(n1, inv_l1) * h1;
  const float3 g_a0 = cross(q0, m0), g_b0 = cross(m0, p0);
  const float3 g_b1 = cross(q1, m1), g_a1 = cross(m1, p1);
  const float3 g_a = g_a0 + g_a1;
  const float3 g_b = g_b0 + g_b1;
  const float3 g_o0 = -(g_a0 + g_b0);
  const float3 g_o1 = -(g_a1 + g_b1);

  if (forces) {
    const float s = -k * theta;
    atomic_add(&forces[a], s * g_a);
    atomic_add(&forces[b], s * g_b);
    atomic_add(&forces[o0], s * g_o0);
    atomic_add(&forces[o1], s * g_o1);
  }
  if (diagonal) {
    atomic_add(&diagonal[a], outer(g_a, g_a) * -k);
    atomic_add(&diagonal[b], outer(g_b, g_b) * -k);
    atomic_add(&diagonal[o0], outer(g_o0, g_o0) * -k);
    atomic_add(&diagonal[o1], outer(g_o1, g_o1) * -k);
  }
  if (off_diagonal) {
    atomic_add(&off_diagonal[e], outer(g_a, g_b) * -k);
    const int2 tris = edge_triangles[e];
    add_gauss_newton_edge_block(off_diagonal, triangles, edges, tris.x, o0, a, g_o0, g_a, k);
    add_gauss_newton_edge_block(off_diagonal, triangles, edges, tris.x, o0, b, g_o0, g_b, k);
    add_gauss_newton_edge_block(off_diagonal, triangles, edges, tris.y, o1, a, g_o1, g_a, k);
    add_gauss_newton_edge_block(off_diagonal, triangles, edges, tris.y, o1, b, g_o1, g_b, k);
  }
  add_block(pair, e, outer(g_o0, g_o1) * -k);
}

// Grid-stride loop over the edges: any grid covers all n.
__global__ void compute_spring_forces(Mat3* off_diagonal, Mat3* diagonal, float3* forces, float* energy,
                                      const float3* x, const int2* edges, const float* rest_lengths, int n,
                                      SpringCurvature curvature) {
  const long long stride = port::grid_thread_count();
  for (long long i = port::global_thread_index(); i < n; i += stride) {
    const int e = static_cast<int>(i);
    const int2 ab = edges[e];
    const float3 d = x[ab.x] - x[ab.y];
    const float L = length(d);
    if (!(static_cast<double>(L) > kSpringLengthThreshold)) continue;
    const float L0 = rest_lengths[e];
    if (!(L0 > 0.0f)) continue;  // 4000 / L0 would be infinite
    const float k = kSpringStiffnessLength / L0;
    const float C = L - L0;
    const float3 f = (k * C / L) * d;
    atomic_add(&forces[ab.x], -f);
    atomic_add(&forces[ab.y], f);
    add_energy(energy, ab.x, 0.5f * k * C * C);
    if (!diagonal && !off_diagonal) continue;
    const float3 dir = -d / L;
    const float sigma = curvature == SpringCurvature::absolute ? fabsf(1.0f - L0 / L)
                                                              : fmaxf(1.0f - L0 / L, kSpringSigmaFloor);
    const Mat3 nn = outer(dir, dir);
    const Mat3 K = (nn + (mat3_identity() - nn) * sigma) * k;
    if (diagonal) {
      atomic_add(&diagonal[ab.x], -K);
      atomic_add(&diagonal[ab.y], -K);
    }
    add_block(off_diagonal, e, K);
  }
}

// One thread per stitch; both ends act through their representatives, so a
// welded end pulls on the vertex that is integrated in its place.
__global__ void compute_stitch_constraint(Mat3* stitch_blocks, Mat3* diagonal, float3* forces, float* energy,
                                          const float3* x, const int* vertex_object,
                                          const ObjectDataInput* objects, const std::uint8_t* vertex_flags,
                                          const int2* stitches, const int* proxy_map, float rest_length,
                                          float stiffness_factor, int n) {
  const int i = element_index(n);
  if (i < 0) return;
  const int2 st = stitches[i];
  const int a = proxy_map[st.x], b = proxy_map[st.y];
  if (a == b) return;
  if (vertex_flags[a] != 0 && vertex_flags[b] != 0) return;
  const float3 d = x[a] - x[b];
  const float L = length(d);
  if (!(L > kStitchLengthThreshold)) return;
  const float C = L - fmaxf(rest_length, kStitchRestFloor);
  const float granularity =
      fminf(objects[vertex_object[a]].granularity, objects[vertex_object[b]].granularity);
  const float k = fminf(granularity * kStitchGranularityScale * stiffness_factor, fabsf(kStitchForceCap / C));
  const float3 f = (k * C / L) * d;
  atomic_add(&forces[a], -f);
  atomic_add(&forces[b], f);
  add_energy(energy, a, 0.5f * k * C * C);
  if (diagonal) {
    atomic_add(&diagonal[a], mat3_identity(-k));
    atomic_add(&diagonal[b], mat3_identity(-k));
  }
  add_block(stitch_blocks, i, mat3_identity(k));
}

// One thread per vertex.
__global__ void fill_inv_mass(float* inv_mass, const int* vertex_object, const int* object_types,
                              const float* vertex_mass, const std::uint8_t* vertex_flags, int n) {
  const int i = element_index(n);
  if (i < 0) return;
  float value = 0.0f;
  if (vertex_flags[i] == 0 && object_types[vertex_object[i]] <= 0) {
    const float m = vertex_mass[i];
    if (m > 0.0f) value = 1.0f / m;  // a massless vertex is immovable, not infinitely light
  }
  inv_mass[i] = value;
}

// One thread per vertex.
__global__ void apply_weight_force(float3* forces, const float* weights, int n) {
  const int i = element_index(n);
  if (i < 0) return;
  const float w = weights[i];
  if (w > 0.0f) forces[i] *= 1.0f / w;
}
