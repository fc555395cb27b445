// The collider meshes of an upload as scene initialisation sets them up,
// worked out on the host: faces and edges on one vertex per position, and a
// closed collider's faces wound outwards. The facade works it out from the
// packed scene before it touches the loaded scene, so a collider that cannot
// be wound is refused with the loaded scene intact; init applies it
// (scene_init.cu).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "port/device.cuh"
#include "simulation/packed_scene.h"
#include "simulation/parameters.h"

// What the set-up reads: the collider range of faces (from the first
// collider triangle on) with their face normals, and of edges (from the
// first collider edge on), over all vertices and objects.
struct ColliderUpload {
  std::vector<float3> x;  // rest positions of every vertex
  std::vector<int3> faces;
  std::vector<float3> normals;
  std::vector<int2> edges;
  std::vector<int> types;         // per object
  std::vector<int> first_vertex;  // per object
};

struct ColliderPreparation {
  // The collider faces in upload order on the canonical vertices, and their
  // normals, turned where a face is wound against the rest of its mesh.
  std::vector<int3> faces;
  std::vector<float3> normals;
  // The collider edges on the canonical vertices, each once, as
  // (smaller, larger).
  std::vector<int2> edges;
  // Per object 1 where its mesh is closed; per vertex the smallest vertex at
  // its position.
  std::vector<std::uint8_t> closed;
  std::vector<int> canonical;
};

// Throws std::invalid_argument naming the mesh and a face when a closed
// collider cannot be wound consistently (it has no outside).
ColliderPreparation prepare_colliders(const ColliderUpload& upload);

// The preparation of a packed scene for a solver of `kind`; none when that
// solver reads no collider sides (Chebyshev), the scene has no collider
// faces or edges, or the upload leaves out an array the set-up reads (init
// then reads the one the device keeps). Throws as prepare_colliders.
std::optional<ColliderPreparation> prepare_colliders(const PackedScene& scene, SolverKind kind);
