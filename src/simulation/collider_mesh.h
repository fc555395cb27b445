// The shape of one collider mesh judged on positions, not vertex indices:
// which vertices sit at one position (split-vertex meshes, as STL files and
// flat-shaded or UV-seamed exports come), whether the surface is closed, and
// how to wind its faces so that they agree along every shared side and face
// outwards. Host code, run once per scene upload.
#pragma once

#include <cstdint>
#include <vector>

#include "port/device.cuh"

// Vertices closer than this fraction of the mesh's bounding-box diagonal are
// one position.
inline constexpr double kWeldTolerance = 1e-5;

// A closed component whose enclosed volume is below this fraction of the
// cube of its bounding-box diagonal has no inside (a face and its copy wound
// the other way, a flat doubled sheet).
inline constexpr double kFlatVolume = 1e-6;

struct ColliderMeshShape {
  // Per vertex: the smallest vertex index at its position.
  std::vector<int> canonical;
  // Every side of its faces, by position, is shared by exactly two of them,
  // it can be wound consistently and every part of it encloses a volume.
  bool closed = false;
  // Per face (closed meshes only): wind it the other way so that every
  // shared side is run once in each direction and each part encloses a
  // positive volume. Within a part, the faces against the winding of most
  // of its area are the ones turned.
  std::vector<std::uint8_t> reversed;
  // A face of a mesh whose sides are all shared by two faces but that has
  // no consistent winding (a one-sided surface); -1 otherwise.
  int unwindable_face = -1;
};

// positions: 3 floats per vertex; faces: 3 vertex indices per face (into
// positions), in the winding the faces are used with. A face with two
// corners at one position has no sides and is never reversed.
ColliderMeshShape analyse_collider_mesh(const std::vector<float>& positions, const std::vector<int>& faces);

// The shapes of all collider objects of a scene, judged once per upload.
struct ColliderObjects {
  // Per object: its shape over its vertices first_vertex .. first_vertex +
  // canonical.size() - 1 (an empty shape for cloth and objects without
  // faces), and its faces (indices into the faces given), in the order of
  // shape.reversed.
  std::vector<ColliderMeshShape> shape;
  std::vector<int> first_vertex;
  std::vector<std::vector<int>> faces;
  // Per vertex: the smallest vertex at its position (global indices; a
  // cloth vertex is its own).
  std::vector<int> canonical;
};

// x: every vertex's position; faces: corners (global indices) in the winding
// they are used with; owner: every vertex's object; types: every object's
// type (0 cloth). Faces whose first corner is a cloth vertex are passed
// over. Throws std::logic_error for a collider face with a corner outside
// its object's vertices.
ColliderObjects analyse_collider_objects(const std::vector<float3>& x, const std::vector<int3>& faces,
                                         const std::vector<int>& owner, const std::vector<int>& types);
