// The cloth force kernels (contracts in cloth_forces.h). The scatter kernels
// accumulate every output with float atomics: neighbouring elements share
// vertices and edges, so several threads add into one entry. The per-vertex
// gather at the end needs none.
#include "port/device.cuh"
#include "simulation/cloth_forces.h"

#include <cmath>
#include <vector>

#include <thrust/copy.h>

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

// The first n entries of a device array, on the host.
template <class T>
std::vector<T> download_prefix(const thrust::device_vector<T>& d, int n) {
  std::vector<T> h(static_cast<std::size_t>(n > 0 ? n : 0));
  if (!h.empty()) thrust::copy(d.begin(), d.begin() + n, h.begin());
  return h;
}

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

// The edge of triangle t joining p and q (-1 when t has none) and the block
// -k g_p g_q^T in the edge's stored orientation (rows of its lower vertex).
__device__ inline int gauss_newton_edge_block(Mat3& block, const int3* triangles, const int2* edges, int t, int p,
                                              int q, float3 gp, float3 gq, float k) {
  if (t < 0) return -1;
  const int3 te = triangles[t];
  const int ids[3] = {te.x, te.y, te.z};
  for (int id : ids) {
    if (id < 0) continue;
    const int2 e = edges[id];
    if (e.x == p && e.y == q) {
      block = outer(gp, gq) * -k;
      return id;
    }
    if (e.x == q && e.y == p) {
      block = outer(gq, gp) * -k;
      return id;
    }
  }
  return -1;
}

// Adds gauss_newton_edge_block at its edge; nothing when t has no such edge.
__device__ inline void add_gauss_newton_edge_block(Mat3* off_diagonal, const int3* triangles, const int2* edges,
                                                   int t, int p, int q, float3 gp, float3 gq, float k) {
  Mat3 block;
  const int id = gauss_newton_edge_block(block, triangles, edges, t, p, q, gp, gq, k);
  if (id >= 0) atomic_add(&off_diagonal[id], block);
}

// The membrane's measures, corner forces and gradients of one triangle, for
// the scatter kernel's forces and blocks.
struct MembraneTerms {
  int A, B, C;
  float area, G00, G01, G10, G11;
  float3 nu, nv;
  float inv_lu, inv_lv, Cu, Cv, c, s;
  float3 g_Bu, g_Bv, g_Cu, g_Cv, g_Bc, g_Cc;
  float3 f_B, f_C;  // f_A = -(f_B + f_C)
};

// False when the rest determinant is below 1e-6 in magnitude (no force).
__device__ inline bool membrane_terms(MembraneTerms& m, int t, const float3* x, const int3* triangles,
                                      const int2* edges, const Mat2* triangle_rest) {
  const Mat2 D = triangle_rest[t];
  const float det = determinant(D);
  if (!(fabsf(det) >= kRestDeterminantThreshold)) return false;
  const Mat2 G = inverse_or_zero(D, kRestDeterminantThreshold);
  m.area = 0.5f * fabsf(det);

  const int3 tri = triangles[t];
  const int2 ab = edges[tri.x];
  m.A = ab.x;
  m.B = ab.y;
  m.C = edges[tri.y].y;
  const float3 xA = x[m.A];
  const float3 e1 = x[m.B] - xA, e2 = x[m.C] - xA;
  const float G00 = G.m[0][0], G01 = G.m[0][1], G10 = G.m[1][0], G11 = G.m[1][1];
  m.G00 = G00;
  m.G01 = G01;
  m.G10 = G10;
  m.G11 = G11;
  const float3 wu = G00 * e1 + G10 * e2;
  const float3 wv = G01 * e1 + G11 * e2;

  const float lu = length(wu), lv = length(wv);
  m.inv_lu = lu > kMembraneLengthThreshold ? 1.0f / lu : 0.0f;
  m.inv_lv = lv > kMembraneLengthThreshold ? 1.0f / lv : 0.0f;
  m.nu = wu * m.inv_lu;
  m.nv = wv * m.inv_lv;
  m.Cu = lu - 1.0f;
  m.Cv = lv - 1.0f;
  m.c = dot(m.nu, m.nv);

  m.s = -kMembraneStiffness * m.area;
  const float3 dc_du = (m.nv - m.c * m.nu) * m.inv_lu;
  const float3 dc_dv = (m.nu - m.c * m.nv) * m.inv_lv;
  m.g_Bu = G00 * m.nu;
  m.g_Bv = G01 * m.nv;
  m.g_Cu = G10 * m.nu;
  m.g_Cv = G11 * m.nv;
  m.g_Bc = G00 * dc_du + G01 * dc_dv;
  m.g_Cc = G10 * dc_du + G11 * dc_dv;
  m.f_B = m.s * (m.Cu * m.g_Bu + m.Cv * m.g_Bv + m.c * m.g_Bc);
  m.f_C = m.s * (m.Cu * m.g_Cu + m.Cv * m.g_Cv + m.c * m.g_Cc);
  return true;
}

// The membrane forces alone, for the explicit step's slots: corners A, B, C
// of triangle t and the forces on B and C (f_A = -(f_B + f_C)). The same
// model as membrane_terms, its force terms collected by the deformation
// gradient's columns: f_B = s (G00 P + G01 Q), f_C = s (G10 P + G11 Q) with
// P = Cu nu + c dc/dwu and Q = Cv nv + c dc/dwv, a third of the vector work.
// False when the rest determinant is below 1e-6 in magnitude (no force).
__device__ __forceinline__ bool membrane_forces(int& A, int& B, int& C, float3& f_B, float3& f_C, int t,
                                                const float3* x, const int3* triangles, const int2* edges,
                                                const Mat2* triangle_rest) {
  const Mat2 D = triangle_rest[t];
  const float det = determinant(D);
  if (!(fabsf(det) >= kRestDeterminantThreshold)) return false;
  const Mat2 G = inverse_or_zero(D, kRestDeterminantThreshold);
  const float s = -kMembraneStiffness * (0.5f * fabsf(det));
  const int3 tri = triangles[t];
  const int2 ab = edges[tri.x];
  A = ab.x;
  B = ab.y;
  C = edges[tri.y].y;
  const float3 xA = x[A];
  const float3 e1 = x[B] - xA, e2 = x[C] - xA;
  const float G00 = G.m[0][0], G01 = G.m[0][1], G10 = G.m[1][0], G11 = G.m[1][1];
  const float3 wu = G00 * e1 + G10 * e2;
  const float3 wv = G01 * e1 + G11 * e2;
  const float lu = length(wu), lv = length(wv);
  const float inv_lu = lu > kMembraneLengthThreshold ? 1.0f / lu : 0.0f;
  const float inv_lv = lv > kMembraneLengthThreshold ? 1.0f / lv : 0.0f;
  const float3 nu = wu * inv_lu, nv = wv * inv_lv;
  const float c = dot(nu, nv);
  const float3 P = (lu - 1.0f) * nu + c * ((nv - c * nu) * inv_lu);
  const float3 Q = (lv - 1.0f) * nv + c * ((nu - c * nv) * inv_lv);
  f_B = s * (G00 * P + G01 * Q);
  f_C = s * (G10 * P + G11 * Q);
  return true;
}

// s = sum_j q_j x_ij over hinge e's vertices v (edge ends, then the opposite
// vertices in slots x and y); false for a boundary edge.
__device__ __forceinline__ bool hinge_sum(float3& s, int v[4], float q[4], int e, const float4* ibm_q, const float3* x,
                                 const int2* edges, const int2* edge_opposite_vertices) {
  const int2 o = edge_opposite_vertices[e];
  if (o.x < 0 || o.y < 0) return false;
  const int2 ab = edges[e];
  v[0] = ab.x;
  v[1] = ab.y;
  v[2] = o.x;
  v[3] = o.y;
  const float4 q4 = ibm_q[e];
  q[0] = q4.x;
  q[1] = q4.y;
  q[2] = q4.z;
  q[3] = q4.w;
  s = make_float3(0.0f, 0.0f, 0.0f);
  for (int j = 0; j < 4; ++j) s += q[j] * x[v[j]];
  return true;
}

// The membrane's Jacobian blocks of one triangle: Gauss-Newton blocks of
// stretch and shear, plus the stretch measures' curvature only where a
// column is stretched (under compression that term is negative and would
// make the implicit system indefinite). K_BB and K_CC at corners B and C,
// K_BC across them (rows of B); A's follow from them.
__device__ inline void membrane_blocks(const MembraneTerms& m, Mat3& K_BB, Mat3& K_CC, Mat3& K_BC) {
  const float G00 = m.G00, G01 = m.G01, G10 = m.G10, G11 = m.G11, s = m.s;
  const float3 g_Bu = m.g_Bu, g_Bv = m.g_Bv, g_Cu = m.g_Cu, g_Cv = m.g_Cv, g_Bc = m.g_Bc, g_Cc = m.g_Cc;
  const Mat3 Pu = normalisation_derivative(m.nu, m.inv_lu) * fmaxf(m.Cu, 0.0f);
  const Mat3 Pv = normalisation_derivative(m.nv, m.inv_lv) * fmaxf(m.Cv, 0.0f);
  K_BB = s * (outer(g_Bu, g_Bu) + outer(g_Bv, g_Bv) + outer(g_Bc, g_Bc) + Pu * (G00 * G00) + Pv * (G01 * G01));
  K_CC = s * (outer(g_Cu, g_Cu) + outer(g_Cv, g_Cv) + outer(g_Cc, g_Cc) + Pu * (G10 * G10) + Pv * (G11 * G11));
  K_BC = s * (outer(g_Bu, g_Cu) + outer(g_Bv, g_Cv) + outer(g_Bc, g_Cc) + Pu * (G00 * G10) + Pv * (G01 * G11));
}

// The dihedral angle of the hinge at cloth edge e = (a, b) with opposite
// vertices o0 (slot x) and o1 (slot y), and its gradients; false for a
// boundary edge.
struct DihedralTerms {
  int a, b, o0, o1;
  float theta;
  float3 g_a, g_b, g_o0, g_o1;
};

__device__ inline bool dihedral_terms(DihedralTerms& h, int e, const float3* x, const int2* edges,
                                      const int2* edge_opposite_vertices) {
  const int2 o = edge_opposite_vertices[e];
  if (o.x < 0 || o.y < 0) return false;
  const int2 ab = edges[e];
  h.a = ab.x;
  h.b = ab.y;
  h.o0 = o.x;
  h.o1 = o.y;
  const float3 xa = x[h.a], xb = x[h.b], xo0 = x[h.o0], xo1 = x[h.o1];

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
  h.theta = atan2f(sin_t, cos_t);

  // d theta / d n0 and d n1 with the edge direction held fixed, then through
  // each normalisation and the two cross products.
  const float3 h0 = cos_t * cross(n1, edge_dir) - sin_t * n1;
  const float3 h1 = cos_t * cross(edge_dir, n0) - sin_t * n0;
  const float3 m0 = normalisation_derivative(n0, inv_l0) * h0;
  const float3 m1 = normalisation_derivative(n1, inv_l1) * h1;
  const float3 g_a0 = cross(q0, m0), g_b0 = cross(m0, p0);
  const float3 g_b1 = cross(q1, m1), g_a1 = cross(m1, p1);
  h.g_a = g_a0 + g_a1;
  h.g_b = g_b0 + g_b1;
  h.g_o0 = -(g_a0 + g_b0);
  h.g_o1 = -(g_a1 + g_b1);
  return true;
}

}  // namespace

// One thread per cloth triangle.
__global__ void compute_BW_FEM(Mat3* off_diagonal, Mat3* diagonal, float3* forces, float* energy,
                               const float3* x, const int3* triangles, const int2* edges,
                               const int* /*vertex_object*/, const float* /*unused*/, const Mat2* triangle_rest,
                               int n) {
  const int t = element_index(n);
  if (t < 0) return;
  MembraneTerms m;
  if (!membrane_terms(m, t, x, triangles, edges, triangle_rest)) return;
  const int A = m.A, B = m.B, C = m.C;
  const float Cu = m.Cu, Cv = m.Cv, c = m.c, area = m.area;
  const float3 f_B = m.f_B, f_C = m.f_C;
  atomic_add(&forces[A], -(f_B + f_C));
  atomic_add(&forces[B], f_B);
  atomic_add(&forces[C], f_C);
  add_energy(energy, A, 0.5f * kMembraneStiffness * area * (Cu * Cu + Cv * Cv + c * c));

  if (!diagonal && !off_diagonal) return;
  Mat3 K_BB, K_CC, K_BC;
  membrane_blocks(m, K_BB, K_CC, K_BC);
  if (diagonal) {
    atomic_add(&diagonal[A], K_BB + K_BC + transpose(K_BC) + K_CC);
    atomic_add(&diagonal[B], K_BB);
    atomic_add(&diagonal[C], K_CC);
  }
  if (off_diagonal) {
    const int3 tri = triangles[t];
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
  int v[4];
  float q[4];
  float3 s;
  if (!hinge_sum(s, v, q, e, ibm_q, x, edges, edge_opposite_vertices)) return;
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
  DihedralTerms h;
  if (!dihedral_terms(h, e, x, edges, edge_opposite_vertices)) return;
  const int a = h.a, b = h.b, o0 = h.o0, o1 = h.o1;
  const float3 g_a = h.g_a, g_b = h.g_b, g_o0 = h.g_o0, g_o1 = h.g_o1;
  if (forces) {
    const float s = -k * h.theta;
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

// One thread per element i < n_ct + n_ce (membrane_bending_slot_terms).
__global__ void membrane_bending_slot_terms(float3* force_slots, Mat3* diagonal_slots, int* vertex_keys,
                                            Mat3* edge_slots, int* edge_keys, Mat3* pair, const float3* x,
                                            const int3* triangles, const int2* edges, const int2* edge_triangles,
                                            const int2* edge_opposite_vertices, const Mat2* triangle_rest, float k,
                                            int n_ct, int n_ce) {
  const int i = element_index(n_ct + n_ce);
  if (i < 0) return;
  const float3 zero3 = make_float3(0.0f, 0.0f, 0.0f);
  if (i < n_ct) {
    const int t = i;
    for (int j = 0; j < 3; ++j) {
      force_slots[3 * t + j] = zero3;
      diagonal_slots[3 * t + j] = mat3_zero();
      vertex_keys[3 * t + j] = -1;
      edge_slots[3 * t + j] = mat3_zero();
      edge_keys[3 * t + j] = -1;
    }
    MembraneTerms m;
    if (!membrane_terms(m, t, x, triangles, edges, triangle_rest)) return;
    Mat3 K_BB, K_CC, K_BC;
    membrane_blocks(m, K_BB, K_CC, K_BC);
    const int corner[3] = {m.A, m.B, m.C};
    const float3 f[3] = {-(m.f_B + m.f_C), m.f_B, m.f_C};
    const Mat3 d[3] = {K_BB + K_BC + transpose(K_BC) + K_CC, K_BB, K_CC};
    for (int j = 0; j < 3; ++j) {
      force_slots[3 * t + j] = f[j];
      diagonal_slots[3 * t + j] = d[j];
      vertex_keys[3 * t + j] = corner[j];
    }
    const int3 tri = triangles[t];
    const int edge[3] = {tri.x, tri.y, tri.z};
    const Mat3 o[3] = {-(K_BB + transpose(K_BC)), -(K_BC + K_CC), m.B < m.C ? K_BC : transpose(K_BC)};
    for (int j = 0; j < 3; ++j) {
      edge_slots[3 * t + j] = o[j];
      edge_keys[3 * t + j] = edge[j];
    }
    return;
  }
  const int e = i - n_ct;
  const int vs = 3 * n_ct + 4 * e, es = 3 * n_ct + 5 * e;
  for (int j = 0; j < 4; ++j) {
    force_slots[vs + j] = zero3;
    diagonal_slots[vs + j] = mat3_zero();
    vertex_keys[vs + j] = -1;
  }
  for (int j = 0; j < 5; ++j) {
    edge_slots[es + j] = mat3_zero();
    edge_keys[es + j] = -1;
  }
  pair[e] = mat3_zero();
  DihedralTerms h;
  if (!dihedral_terms(h, e, x, edges, edge_opposite_vertices)) return;
  const int v[4] = {h.a, h.b, h.o0, h.o1};
  const float3 g[4] = {h.g_a, h.g_b, h.g_o0, h.g_o1};
  for (int j = 0; j < 4; ++j) {
    force_slots[vs + j] = (-k * h.theta) * g[j];
    diagonal_slots[vs + j] = outer(g[j], g[j]) * -k;
    vertex_keys[vs + j] = v[j];
  }
  edge_slots[es] = outer(h.g_a, h.g_b) * -k;
  edge_keys[es] = e;
  const int2 tris = edge_triangles[e];
  const int t_of[4] = {tris.x, tris.x, tris.y, tris.y};
  const int p_of[4] = {h.o0, h.o0, h.o1, h.o1};
  const int q_of[4] = {h.a, h.b, h.a, h.b};
  const float3 gp_of[4] = {h.g_o0, h.g_o0, h.g_o1, h.g_o1};
  const float3 gq_of[4] = {h.g_a, h.g_b, h.g_a, h.g_b};
  for (int j = 0; j < 4; ++j) {
    Mat3 block;
    const int id = gauss_newton_edge_block(block, triangles, edges, t_of[j], p_of[j], q_of[j], gp_of[j], gq_of[j], k);
    if (id < 0) continue;
    edge_slots[es + 1 + j] = block;
    edge_keys[es + 1 + j] = id;
  }
  pair[e] = outer(h.g_o0, h.g_o1) * -k;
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

// ---- membrane and bending gathered per vertex ------------------------------------------

void build_cloth_force_gather(ClothForceGather& g, const thrust::device_vector<int3>& triangles,
                              const thrust::device_vector<int2>& edges,
                              const thrust::device_vector<int2>& edge_opposite_vertices,
                              const thrust::device_vector<Mat2>& triangle_rest, int n_cv, int n_ct, int n_ce,
                              int sewn) {
  const std::vector<int3> tris = download_prefix(triangles, n_ct);
  const std::vector<int2> edge_ends = download_prefix(edges, n_ce);
  const std::vector<int2> opposite = download_prefix(edge_opposite_vertices, n_ce);
  const std::vector<Mat2> rest = download_prefix(triangle_rest, n_ct);
  // (vertex, slot) in ascending slot order; a counting sort by vertex keeps it.
  std::vector<int2> refs;
  refs.reserve(3 * static_cast<std::size_t>(n_ct) + 4 * static_cast<std::size_t>(n_ce));
  auto add = [&](int vertex, int slot) {
    if (vertex >= 0 && vertex < n_cv) refs.push_back(make_int2(vertex, slot));
  };
  for (int t = 0; t < n_ct; ++t) {
    if (!(std::fabs(determinant(rest[t])) >= kRestDeterminantThreshold)) continue;
    const int2 ab = edge_ends[tris[t].x];
    add(ab.x, 3 * t);
    add(ab.y, 3 * t + 1);
    add(edge_ends[tris[t].y].y, 3 * t + 2);
  }
  for (int e = 0; e < n_ce; ++e) {
    const int2 o = opposite[e];
    if (o.x < 0 || o.y < 0) continue;
    const int base = 3 * n_ct + 4 * e;
    add(edge_ends[e].x, base);
    add(edge_ends[e].y, base + 1);
    add(o.x, base + 2);
    add(o.y, base + 3);
  }
  std::vector<int> start(static_cast<std::size_t>(n_cv) + 1, 0);
  for (const int2 r : refs) ++start[r.x + 1];
  for (int i = 0; i < n_cv; ++i) start[i + 1] += start[i];
  std::vector<int> next(start.begin(), start.end() - 1), slots(refs.size());
  for (const int2 r : refs) slots[next[r.x]++] = r.y;
  g.vertex_slot_start.assign(start.begin(), start.end());
  if (slots.empty()) g.vertex_slots.clear(); else g.vertex_slots.assign(slots.begin(), slots.end());  // no null-pointer copy
  g.slot_forces.resize(3 * static_cast<std::size_t>(n_ct) + 4 * static_cast<std::size_t>(n_ce));
  g.cloth_vertices = n_cv;
  g.cloth_triangles = n_ct;
  g.cloth_edges = n_ce;
  g.sewn = sewn;
}

bool cloth_force_gather_stale(const ClothForceGather& g, int n_cv, int n_ct, int n_ce, int sewn) {
  return g.cloth_vertices != n_cv || g.cloth_triangles != n_ct || g.cloth_edges != n_ce || g.sewn != sewn;
}

// One thread per element: triangle i and hinge i (each when in range).
__global__ void compute_membrane_bending_slots(float3* slot_forces, const float3* x, const int3* triangles,
                                               const int2* edges, const Mat2* triangle_rest, const float4* ibm_q,
                                               const int2* edge_opposite_vertices, float k, int n_ct, int n_ce) {
  const int i = element_index(n_ct > n_ce ? n_ct : n_ce);
  if (i < 0) return;
  const float3 zero = make_float3(0.0f, 0.0f, 0.0f);
  if (i < n_ct) {
    int A, B, C;
    float3 f_B, f_C;
    float3* f = slot_forces + 3 * i;
    if (membrane_forces(A, B, C, f_B, f_C, i, x, triangles, edges, triangle_rest)) {
      f[0] = -(f_B + f_C);
      f[1] = f_B;
      f[2] = f_C;
    } else {
      f[0] = f[1] = f[2] = zero;
    }
  }
  if (i < n_ce) {
    int v[4];
    float q[4];
    float3 s;
    float3* f = slot_forces + 3 * n_ct + 4 * i;
    if (hinge_sum(s, v, q, i, ibm_q, x, edges, edge_opposite_vertices)) {
      for (int j = 0; j < 4; ++j) f[j] = (-k * q[j]) * s;
    } else {
      for (int j = 0; j < 4; ++j) f[j] = zero;
    }
  }
}

// One thread per cloth vertex; it alone writes forces[i].
__global__ void gather_membrane_bending(float3* forces, const float* weights, const float3* slot_forces,
                                        const int* vertex_slot_start, const int* vertex_slots, int n) {
  const int i = element_index(n);
  if (i < 0) return;
  float3 f = forces[i];
  if (weights) {
    const float w = weights[i];
    if (w > 0.0f) f *= 1.0f / w;
  }
  const int end = vertex_slot_start[i + 1];
  for (int k = vertex_slot_start[i]; k < end; ++k) f += slot_forces[vertex_slots[k]];
  forces[i] = f;
}
