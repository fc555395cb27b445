#include "input_packer.h"

#include <cstddef>
#include <cstdint>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "array_convert.h"
#include "simulation/device_math.cuh"
#include "simulation/simulator.h"

namespace {

// `list[index]["key"]`, the name of a value in the scene.
std::string where(const char* list, std::size_t index, const char* key) {
  return std::string(list) + "[" + std::to_string(index) + "][\"" + key + "\"]";
}

// The value of `key` in a mesh or sewing entry; KeyError naming the entry
// and the key when it has none.
py::object item(const py::handle& entry, const char* list, std::size_t index, const char* key) {
  try {
    return entry[key];
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyError)) throw py::key_error(where(list, index, key) + ": missing");
    throw;
  }
}

// The value of a top-level key of the scene dictionary.
py::object scene_item(const py::dict& scene, const char* key) {
  if (!scene.contains(key)) throw py::key_error(std::string("scene[\"") + key + "\"]: missing");
  return scene[key];
}

// numpy's conversion error (ValueError or TypeError) with the value's name
// in front.
[[noreturn]] void rethrow_named(py::error_already_set& e, const std::string& name) {
  const std::string text = name + ": " + py::str(e.value()).cast<std::string>();
  if (e.matches(PyExc_TypeError)) throw py::type_error(text);
  if (e.matches(PyExc_ValueError)) throw py::value_error(text);
  throw;
}

// Arrays as numpy makes them; numpy's own error, named, when it cannot.
py::array as_array(const py::object& value, const std::string& name) {
  try {
    return py::array(value);
  } catch (py::error_already_set& e) {
    rethrow_named(e, name);
  }
}
FloatArray as_float32(const py::object& value, const std::string& name) {
  try {
    return FloatArray(value);
  } catch (py::error_already_set& e) {
    rethrow_named(e, name);
  }
}
// Index arrays given as floats must hold whole numbers: the cast to int32
// would silently truncate 5.7 to 5. Values numpy cannot convert, and values
// outside int32 (infinities, NaN), are left for to_int32_array to report.
void require_whole_numbers(const py::object& value, const std::string& name) {
  py::array array;
  try {
    array = py::array(value);
  } catch (py::error_already_set&) {
    return;
  }
  if (array.dtype().kind() != 'f') return;
  const auto values = py::array_t<double, py::array::c_style | py::array::forcecast>(array);
  const double* v = values.data();
  for (py::ssize_t k = 0; k < values.size(); ++k)
    if (std::isfinite(v[k]) && v[k] != std::trunc(v[k]))
      throw py::value_error(name + ": value " + std::to_string(k) + " is " +
                            py::str(py::float_(v[k])).cast<std::string>() +
                            ", not a whole number (indices must be integers)");
}

IntArray as_int32(const py::object& value, const char* list, std::size_t index, const char* key) {
  const std::string name = where(list, index, key);
  require_whole_numbers(value, name);
  return to_int32_array(value, name);
}

// The named entry's `key` as a float32 array.
FloatArray float32_item(const py::handle& entry, const char* list, std::size_t index, const char* key) {
  return as_float32(item(entry, list, index, key), where(list, index, key));
}

// The type name Python gives `value` ("str", "NoneType", ...).
std::string type_name(const py::handle& value) {
  return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

// A number (float, int or anything with __float__); TypeError naming the
// value otherwise.
float number_item(const py::handle& entry, const char* list, std::size_t index, const char* key) {
  const py::object value = item(entry, list, index, key);
  try {
    return py::cast<float>(value);
  } catch (const py::cast_error&) {
    throw py::type_error(where(list, index, key) + ": expected a number, got " + type_name(value));
  }
}

// An int (not a float); TypeError naming the value otherwise.
int int_item(const py::handle& value, const std::string& name) {
  try {
    return py::cast<int>(value);
  } catch (const py::cast_error&) {
    throw py::type_error(name + ": expected an int, got " + type_name(value));
  }
}

// The first n values of a float32 array; ValueError naming the value when it
// holds fewer (`what` says what the n values are).
void require_values(const FloatArray& array, std::size_t n, const std::string& name, const char* what) {
  if (static_cast<std::size_t>(array.size()) < n)
    throw py::value_error(name + ": expected " + std::to_string(n) + " values" + what + ", got " +
                          std::to_string(array.size()));
}

[[noreturn]] void reject(const char* list, std::size_t index, const char* key, const std::string& what) {
  throw py::value_error(where(list, index, key) + ": " + what);
}

void require_multiple(const char* list, std::size_t index, const char* key, std::size_t values, std::size_t k) {
  if (values % k != 0)
    reject(list, index, key, "length " + std::to_string(values) + " is not a multiple of " + std::to_string(k));
}

// Every global index of dst[first, first + count) must name a vertex of the
// mesh whose vertices are offset .. offset + vertices - 1.
void require_local_indices(const std::vector<int>& dst, std::size_t first, std::size_t count, int offset,
                           int vertices, std::size_t mesh, const char* key) {
  for (std::size_t k = first; k < first + count; ++k) {
    const long long local = static_cast<long long>(dst[k]) - offset;
    if (local < 0 || local >= vertices)
      reject("mesh_list", mesh, key,
             "vertex index " + std::to_string(local) + " is outside 0 .. " + std::to_string(vertices - 1));
  }
}

// The shortest text that reads back as `v` ("0.1", "-2", "nan", "-inf").
std::string number(float v) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, v).ptr;
  return std::string(text, end);
}

// Every value of dst[first, first + count) must be finite.
void require_finite(const std::vector<float>& dst, std::size_t first, std::size_t count, std::size_t mesh,
                    const char* key) {
  for (std::size_t k = first; k < first + count; ++k)
    if (!std::isfinite(dst[k]))
      reject("mesh_list", mesh, key, "value " + std::to_string(k - first) + " is " + number(dst[k]) + ", not finite");
}

// Every value of dst[first, first + count) must be within the scene range
// (coordinates further out make a frame's forces overflow).
void require_in_scene_range(const std::vector<float>& dst, std::size_t first, std::size_t count, std::size_t mesh,
                            const char* key) {
  for (std::size_t k = first; k < first + count; ++k)
    if (!within_scene_range(dst[k]))
      reject("mesh_list", mesh, key, "value " + std::to_string(k - first) + " is " + scene_range_problem(dst[k]));
}

// A per-mesh material value that must be finite and, when `positive`, above 0.
void require_finite_value(float value, std::size_t mesh, const char* key, bool positive) {
  if (!std::isfinite(value)) reject("mesh_list", mesh, key, number(value) + " is not finite");
  if (positive && !(value > 0.0f)) reject("mesh_list", mesh, key, number(value) + " is not above 0");
}

// The world matrix must be within the scene range and its affine map
// invertible (the solver maps world positions back into object space with
// the inverse).
void require_invertible(const Mat4& matrix, std::size_t mesh) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (!within_scene_range(matrix.m[r][c]))
        reject("mesh_list", mesh, "world_matrix",
               "entry (" + std::to_string(r) + ", " + std::to_string(c) + ") is " +
                   scene_range_problem(matrix.m[r][c]));
  Mat4 inverse;
  if (!invert_affine(matrix, inverse))
    reject("mesh_list", mesh, "world_matrix", "is singular (its 3x3 linear part has no inverse)");
}

std::uint64_t side_key(int a, int b) {
  const auto lo = static_cast<std::uint32_t>(a < b ? a : b);
  const auto hi = static_cast<std::uint32_t>(a < b ? b : a);
  return (static_cast<std::uint64_t>(lo) << 32) | hi;
}

// Every side of every triangle of the mesh must be one of its edges.
void require_sides_in_edges(const std::vector<int>& edges, std::size_t edge_first, std::size_t edge_values,
                            const std::vector<int>& triangles, std::size_t tri_first, std::size_t tri_values,
                            int offset, std::size_t mesh) {
  std::unordered_set<std::uint64_t> known;
  known.reserve(edge_values / 2);
  for (std::size_t k = edge_first; k + 1 < edge_first + edge_values; k += 2) known.insert(side_key(edges[k], edges[k + 1]));
  for (std::size_t t = 0; t < tri_values / 3; ++t) {
    const int* c = triangles.data() + tri_first + 3 * t;
    const int sides[3][2] = {{c[0], c[1]}, {c[1], c[2]}, {c[2], c[0]}};
    for (const auto& s : sides)
      if (!known.count(side_key(s[0], s[1])))
        reject("mesh_list", mesh, "triangles",
               "triangle " + std::to_string(t) + " has the side (" + std::to_string(s[0] - offset) + ", " +
                   std::to_string(s[1] - offset) + ") that is not in \"edges\"");
  }
}

// Sets the third value of the first `values` normal values' triples to 1.
void mark_cloth_normals(std::vector<float>& normals, std::size_t values) {
  for (std::size_t k = 2; k < values; k += 3) normals[k] = 1.0f;
}

// One pass over the scene dictionary. Meshes are sized first (so every flat
// array is allocated once), then packed one by one in list order; sewings
// the same way. The running offsets are the values (not elements) packed so
// far into the vertex, edge and triangle arrays.
class ScenePacker {
 public:
  explicit ScenePacker(const py::dict& scene) : scene_(scene) {}

  PackedScene pack() {
    const py::list meshes(scene_item(scene_, "mesh_list"));
    size_meshes(meshes);
    for (std::size_t i = 0; i < mesh_count_; ++i) pack_mesh(meshes[i], i);
    if (mesh_count_ > 0 && !cloth_closed_) mark_cloth_normals(out_.face_normals, out_.face_normals.size());
    const py::list sewings(scene_item(scene_, "sewings"));
    size_sewings(sewings);
    for (std::size_t j = 0; j < sewing_count_; ++j) pack_sewing(sewings[j], j);
    return std::move(out_);
  }

 private:
  // ---- meshes -------------------------------------------------------------

  // First pass: the value counts of all meshes, and every array allocated.
  void size_meshes(const py::list& meshes) {
    mesh_count_ = meshes.size();
    std::size_t vertex_values = 0, edge_values = 0, triangle_values = 0;
    mesh_triangle_values_.assign(mesh_count_, 0);
    for (std::size_t i = 0; i < mesh_count_; ++i) {
      const py::object mesh = meshes[i];
      const auto values = [&](const char* key) {
        return static_cast<std::size_t>(
            as_array(item(mesh, "mesh_list", i, key), where("mesh_list", i, key)).size());
      };
      vertex_values += values("vertices");
      edge_values += values("edges");
      mesh_triangle_values_[i] = values("triangles");
      triangle_values += mesh_triangle_values_[i];
    }
    out_.vertices.assign(vertex_values, 0.0f);
    out_.vertices_sim.assign(vertex_values, 0.0f);
    out_.edges.assign(edge_values, 0);
    out_.triangles.assign(triangle_values, 0);
    out_.face_normals.assign(triangle_values, 0.0f);
    out_.object_types.assign(mesh_count_, 0);
    out_.objects.resize(mesh_count_);
    if (mesh_count_) std::memset(out_.objects.data(), 0, mesh_count_ * sizeof(ObjectDataInput));  // padding too
    out_.world_matrices.assign(mesh_count_, Mat4{});
    out_.vertex_offsets.assign(mesh_count_, 0);
    out_.triangle_offsets.assign(mesh_count_, 0);
    out_.fixed_weights.assign(vertex_values, 0.0f);
    out_.attached_weights.assign(vertex_values, 0.0f);
    out_.cloth_vertex_values = static_cast<int>(vertex_values);
    out_.cloth_edge_values = static_cast<int>(edge_values);
    out_.cloth_triangle_values = static_cast<int>(triangle_values);
    mesh_vertex_counts_.assign(mesh_count_, 0);
  }

  // Second pass, mesh i: every key read and checked in a fixed order.
  void pack_mesh(const py::object& mesh, std::size_t i) {
    const std::size_t position_values = pack_positions(mesh, i);
    const int vertex_offset = static_cast<int>(rv_ / 3);
    const int mesh_vertices = static_cast<int>(position_values / 3);
    mesh_vertex_counts_[i] = mesh_vertices;
    out_.vertex_offsets[i] = vertex_offset;
    out_.triangle_offsets[i] = static_cast<int>(rt_ / 3);

    const int type = pack_object_type(mesh, i);
    if (type != 0)
      pack_normals(mesh, i);
    else
      pack_vertex_weights(mesh, i, vertex_offset, mesh_vertices);
    const auto [edge_values, triangle_values] = pack_topology(mesh, i, vertex_offset, mesh_vertices);

    rv_ += position_values;
    re_ += edge_values;
    rt_ += triangle_values;
    pack_material(mesh, i, type);
    pack_world_matrix(mesh, i);
  }

  // "vertices" and, when given, "vertices_sim" (else a copy of "vertices");
  // returns the value count of each.
  std::size_t pack_positions(const py::object& mesh, std::size_t i) {
    const FloatArray vertices = float32_item(mesh, "mesh_list", i, "vertices");
    const std::size_t nv_values = static_cast<std::size_t>(vertices.size());
    require_multiple("mesh_list", i, "vertices", nv_values, 3);
    append_floats(out_.vertices, rv_, vertices);
    require_in_scene_range(out_.vertices, rv_, nv_values, i, "vertices");
    FloatArray sim = vertices;
    if (mesh.contains("vertices_sim")) {
      sim = float32_item(mesh, "mesh_list", i, "vertices_sim");
      if (static_cast<std::size_t>(sim.size()) != nv_values)
        reject("mesh_list", i, "vertices_sim",
               "holds " + std::to_string(sim.size()) + " values, \"vertices\" " + std::to_string(nv_values));
    }
    append_floats(out_.vertices_sim, rv_, sim);
    if (mesh.contains("vertices_sim")) require_in_scene_range(out_.vertices_sim, rv_, nv_values, i, "vertices_sim");
    return static_cast<std::size_t>(sim.size());
  }

  // "object_type": 0 for cloth, cloth meshes first. The first non-cloth mesh
  // closes the cloth prefix (with no cloth mesh at all the prefix is empty).
  int pack_object_type(const py::object& mesh, std::size_t i) {
    const int type = int_item(item(mesh, "mesh_list", i, "object_type"), where("mesh_list", i, "object_type"));
    out_.object_types[i] = type;
    if (type < 0) reject("mesh_list", i, "object_type", "negative object type " + std::to_string(type));
    if (type == 0 && cloth_closed_)
      reject("mesh_list", i, "object_type", "a cloth mesh follows a non-cloth mesh; list cloth meshes first");
    if (type != 0 && !cloth_closed_) {
      cloth_closed_ = true;
      out_.cloth_vertex_values = static_cast<int>(rv_);
      out_.cloth_edge_values = static_cast<int>(re_);
      out_.cloth_triangle_values = static_cast<int>(rt_);
      mark_cloth_normals(out_.face_normals, rt_);
    }
    return type;
  }

  // A collider's "normals": 3 finite values per triangle.
  void pack_normals(const py::object& mesh, std::size_t i) {
    const FloatArray normals = float32_item(mesh, "mesh_list", i, "normals");
    if (static_cast<std::size_t>(normals.size()) != mesh_triangle_values_[i])
      reject("mesh_list", i, "normals",
             "holds " + std::to_string(normals.size()) + " values, 3 per triangle need " +
                 std::to_string(mesh_triangle_values_[i]));
    append_floats(out_.face_normals, rt_, normals);
    require_finite(out_.face_normals, rt_, mesh_triangle_values_[i], i, "normals");
  }

  // A cloth's "fixed_vertices" and "attached_vertices": one value per vertex;
  // a shorter array leaves the remaining vertices at 0.
  void pack_vertex_weights(const py::object& mesh, std::size_t i, int vertex_offset, int mesh_vertices) {
    const std::pair<const char*, std::vector<float>*> weight_arrays[] = {
        {"fixed_vertices", &out_.fixed_weights}, {"attached_vertices", &out_.attached_weights}};
    for (const auto& [key, destination] : weight_arrays) {
      const FloatArray weights = float32_item(mesh, "mesh_list", i, key);
      if (weights.size() > mesh_vertices)
        reject("mesh_list", i, key,
               "holds " + std::to_string(weights.size()) + " values for " + std::to_string(mesh_vertices) +
                   " vertices");
      append_floats(*destination, static_cast<std::size_t>(vertex_offset), weights);
    }
  }

  // "edges" and "triangles" in the global numbering, every index inside the
  // mesh and every triangle side an edge; returns their value counts.
  std::pair<std::size_t, std::size_t> pack_topology(const py::object& mesh, std::size_t i, int vertex_offset,
                                                    int mesh_vertices) {
    const IntArray edges = as_int32(item(mesh, "mesh_list", i, "edges"), "mesh_list", i, "edges");
    const std::size_t ne_values = static_cast<std::size_t>(edges.size());
    require_multiple("mesh_list", i, "edges", ne_values, 2);
    append_indices(out_.edges, re_, edges, vertex_offset);
    require_local_indices(out_.edges, re_, ne_values, vertex_offset, mesh_vertices, i, "edges");
    const IntArray triangles = as_int32(item(mesh, "mesh_list", i, "triangles"), "mesh_list", i, "triangles");
    const std::size_t nt_values = static_cast<std::size_t>(triangles.size());
    require_multiple("mesh_list", i, "triangles", nt_values, 3);
    append_indices(out_.triangles, rt_, triangles, vertex_offset);
    require_local_indices(out_.triangles, rt_, nt_values, vertex_offset, mesh_vertices, i, "triangles");
    require_sides_in_edges(out_.edges, re_, ne_values, out_.triangles, rt_, nt_values, vertex_offset, i);
    return {ne_values, nt_values};
  }

  // The object record: mass 1 for a collider; a cloth's material keys.
  void pack_material(const py::object& mesh, std::size_t i, int type) {
    ObjectDataInput& record = out_.objects[i];
    if (type != 0) {
      record.mass = 1.0f;
      return;
    }
    record.mass = number_item(mesh, "mesh_list", i, "mass");
    require_finite_value(record.mass, i, "mass", true);
    record.granularity = number_item(mesh, "mesh_list", i, "granularity");
    require_finite_value(record.granularity, i, "granularity", false);
    // The barrier's reach and the stitch stiffness scale with it.
    if (!within_scene_range(record.granularity))
      reject("mesh_list", i, "granularity",
             number(record.granularity) + " is outside the accepted " + scene_range_text());
    record.friction = number_item(mesh, "mesh_list", i, "friction");
    record.thickness = number_item(mesh, "mesh_list", i, "thickness");
    record.stretch = three_values(mesh, i, "stretch");
    record.shear = three_values(mesh, i, "shear");
    record.bending = three_values(mesh, i, "bending");
  }

  // The first 3 values of a material array.
  static float3 three_values(const py::object& mesh, std::size_t i, const char* key) {
    const FloatArray values = float32_item(mesh, "mesh_list", i, key);
    require_values(values, 3, where("mesh_list", i, key), "");
    return to_float3(values);
  }

  void pack_world_matrix(const py::object& mesh, std::size_t i) {
    const FloatArray values = float32_item(mesh, "mesh_list", i, "world_matrix");
    require_values(values, 16, where("mesh_list", i, "world_matrix"), " (a 4x4 matrix)");
    const auto matrix = to_float16(values);
    std::memcpy(out_.world_matrices[i].m, matrix.data(), sizeof(Mat4));
    require_invertible(out_.world_matrices[i], i);
  }

  // ---- sewings ------------------------------------------------------------

  // First pass: the stitch count of all sewings, and their arrays allocated.
  void size_sewings(const py::list& sewings) {
    sewing_count_ = sewings.size();
    std::size_t stitch_values = 0;
    for (std::size_t j = 0; j < sewing_count_; ++j)
      stitch_values += static_cast<std::size_t>(
          as_int32(item(sewings[j], "sewings", j, "stitches"), "sewings", j, "stitches").size());
    out_.stitches.assign(stitch_values / 2, int2{0, 0});
    out_.sewings.assign(sewing_count_, SewingData{0, 0, 0.0f, 0.0f});
  }

  // Second pass, sewing j: its record and its stitches in the global
  // vertex numbering.
  void pack_sewing(const py::object& sewing, std::size_t j) {
    // Pairs check: Python's dict constructor refuses non-sequences (TypeError)
    // and elements whose length is not 2 (ValueError).
    try {
      (void)py::dict(item(sewing, "sewings", j, "stitches"));
    } catch (py::error_already_set& e) {
      rethrow_named(e, where("sewings", j, "stitches"));
    }
    SewingData& record = out_.sewings[j];
    record.first_stitch = static_cast<int>(pairs_done_);
    record.angle = sewing.contains("angle") ? number_item(sewing, "sewings", j, "angle") : 0.0f;
    record.compress = sewing.contains("compress") ? number_item(sewing, "sewings", j, "compress") : 1.0f;

    const std::string patterns_name = where("sewings", j, "patterns");
    const py::list patterns(item(sewing, "sewings", j, "patterns"));
    if (patterns.size() < 2)
      throw py::index_error(patterns_name + ": expected two mesh indices, got " + std::to_string(patterns.size()));
    const int a = int_item(patterns[0], patterns_name + "[0]");
    const int b = int_item(patterns[1], patterns_name + "[1]");
    for (const int p : {a, b})
      if (p < 0 || static_cast<std::size_t>(p) >= mesh_count_)
        reject("sewings", j, "patterns",
               "mesh index " + std::to_string(p) + " is outside 0 .. " +
                   std::to_string(static_cast<long long>(mesh_count_) - 1));

    pack_stitches(sewing, j, a, b);
    // Only cloth vertices are ever welded to their representatives.
    for (const int p : {a, b})
      if (out_.object_types[p] != 0)
        reject("sewings", j, "patterns",
               "mesh " + std::to_string(p) + " is not a cloth mesh (object type " +
                   std::to_string(out_.object_types[p]) + ")");
    record.stitch_count = static_cast<int>(pairs_done_) - record.first_stitch;
  }

  // Stitch pairs (vertex of pattern a, vertex of pattern b) of sewing j.
  void pack_stitches(const py::object& sewing, std::size_t j, int a, int b) {
    const std::vector<int2> pairs =
        to_int2_vector(as_int32(item(sewing, "sewings", j, "stitches"), "sewings", j, "stitches"));
    if (pairs_done_ + pairs.size() > out_.stitches.size())
      reject("sewings", j, "stitches", "changed size while being read");
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      const int2 p = pairs[k];
      if (p.x < 0 || p.x >= mesh_vertex_counts_[a] || p.y < 0 || p.y >= mesh_vertex_counts_[b])
        reject("sewings", j, "stitches",
               "row " + std::to_string(k) + " (" + std::to_string(p.x) + ", " + std::to_string(p.y) +
                   ") is outside the patterns' vertices (" + std::to_string(mesh_vertex_counts_[a]) + " and " +
                   std::to_string(mesh_vertex_counts_[b]) + ")");
      out_.stitches[pairs_done_ + k] = int2{out_.vertex_offsets[a] + p.x, out_.vertex_offsets[b] + p.y};
    }
    pairs_done_ += pairs.size();
  }

  const py::dict& scene_;
  PackedScene out_;
  std::size_t mesh_count_ = 0;
  std::vector<std::size_t> mesh_triangle_values_;  // per mesh: values of "triangles"
  std::vector<int> mesh_vertex_counts_;            // per mesh: vertices
  std::size_t rv_ = 0, re_ = 0, rt_ = 0;           // running vertex, edge and triangle values
  bool cloth_closed_ = false;                      // a non-cloth mesh has been seen
  std::size_t sewing_count_ = 0;
  std::size_t pairs_done_ = 0;                     // stitch pairs packed so far
};

}  // namespace

PackedScene pack_input_data(const py::dict& scene) { return ScenePacker(scene).pack(); }
