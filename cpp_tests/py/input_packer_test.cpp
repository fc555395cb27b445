// The scene packer against hand-computed tables: global numbering, cloth
// prefix counts and normals, records, sewings and stitch offsets, and which
// KeyError comes first.
#include "input_packer.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Python source of a scene: a cloth square (4 vertices, 5 edges, 2
// triangles) and a collider triangle, in `scene`; `edit` may change it.
py::dict make_scene(const std::string& edit = "") {
  py::dict scope;
  // The inputs vary in kind on purpose: "stretch" has a fourth value beyond the three kept,
  // "shear" is a nested list and "bending" holds integers. square() builds fresh arrays on each
  // call, while collider is one shared dict.
  py::exec(R"(
import numpy as np
def square(offset=0.0):
    return {
        "vertices": np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]], np.float32) + offset,
        "object_type": 0,
        "edges": np.array([[0, 1], [0, 2], [1, 2], [1, 3], [2, 3]], np.int32),
        "triangles": np.array([[0, 1, 2], [1, 3, 2]], np.int32),
        "world_matrix": np.arange(16, dtype=np.float32).reshape(4, 4) + 10 * np.eye(4, dtype=np.float32),
        "fixed_vertices": np.array([0, 1, 0, 0], np.float32),
        "attached_vertices": np.array([0, 0, 0.5, 0], np.float32),
        "mass": 0.2, "granularity": 0.01, "friction": 0.3, "thickness": 0.004,
        "stretch": np.array([1, 2, 3, 9], np.float32), "shear": [[4, 5], [6, 9]], "bending": np.array([7, 8, 9]),
    }
collider = {
    "vertices": np.array([[0, 0, -1], [2, 0, -1], [0, 2, -1]], np.float32),
    "object_type": 2,
    "edges": np.array([[0, 1], [1, 2], [2, 0]], np.int32),
    "triangles": np.array([[0, 1, 2]], np.int32),
    "normals": np.array([0, 0.6, 0.8], np.float32),
    "world_matrix": np.eye(4, dtype=np.float32),
}
scene = {"mesh_list": [square(), collider], "sewings": []}
)",
           scope);
  // The edit runs in the same scope after the base scene exists, so it can call square(), use
  // collider or np, and even rebind scene. The lookup below comes afterwards and returns whatever
  // scene then names.
  if (!edit.empty()) py::exec(edit, scope);
  return scope["scene"].cast<py::dict>();
}

// The text of the KeyError that packing `scene` raises ("" for none).
std::string key_error_of(const py::dict& scene) {
  // A KeyError can arrive as pybind11's C++ exception or as an error raised inside Python. For the
  // second kind the text is taken from args[0], because str() of a KeyError puts quotes around its
  // message and what() adds more than the message.
  try {
    pack_input_data(scene);
  } catch (const py::key_error& e) {
    return e.what();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyError)) {
      const py::tuple args = e.value().attr("args");
      return py::str(args[0]);
    }
    // Other Python errors travel on and fail the test, so they cannot be mistaken for a scene with
    // no missing key.
    throw;
  }
  return "";
}

TEST(InputPacker, ClothThenCollider) {
  const PackedScene p = pack_input_data(make_scene());
  // The cloth counts are in stored numbers, not elements: 4 vertices of 3, 5 edges of 2 and 2
  // triangles of 3. The collider adds to the vectors but not to these counts.
  EXPECT_EQ(p.cloth_vertex_values, 12);
  EXPECT_EQ(p.cloth_edge_values, 10);
  EXPECT_EQ(p.cloth_triangle_values, 6);
  EXPECT_EQ(p.vertices.size(), 21u);
  EXPECT_EQ(p.vertices_sim, p.vertices);
  // There is one normal per triangle: (0, 0, 1) for both cloth triangles, then the collider's own
  // from its "normals".
  EXPECT_EQ(p.face_normals, (std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0.6f, 0.8f}));
  // Collider indices are shifted by the 4 cloth vertices before them, so its edge (2, 0) is stored
  // as (6, 4).
  EXPECT_EQ(p.edges, (std::vector<int>{0, 1, 0, 2, 1, 2, 1, 3, 2, 3, 4, 5, 5, 6, 6, 4}));
  EXPECT_EQ(p.triangles, (std::vector<int>{0, 1, 2, 1, 3, 2, 4, 5, 6}));
  EXPECT_EQ(p.object_types, (std::vector<int>{0, 2}));
  // Unlike the cloth counts, these offsets are in whole vertices and triangles: the collider
  // starts at vertex 4 and triangle 2.
  EXPECT_EQ(p.vertex_offsets, (std::vector<int>{0, 4}));
  EXPECT_EQ(p.triangle_offsets, (std::vector<int>{0, 2}));

  // Per-vertex weights at global vertex indices; 3 x vertices long.
  std::vector<float> fixed(21, 0.0f), attached(21, 0.0f);
  // The weight of vertex 1 sits in slot 1, not in slot 3. With 7 vertices in the scene, slots 7 to
  // 20 stay at zero.
  fixed[1] = 1.0f;
  attached[2] = 0.5f;
  EXPECT_EQ(p.fixed_weights, fixed);
  EXPECT_EQ(p.attached_weights, attached);

  ASSERT_EQ(p.objects.size(), 2u);
  const ObjectDataInput& cloth = p.objects[0];
  EXPECT_FLOAT_EQ(cloth.mass, 0.2f);
  EXPECT_FLOAT_EQ(cloth.granularity, 0.01f);
  EXPECT_FLOAT_EQ(cloth.friction, 0.3f);
  EXPECT_FLOAT_EQ(cloth.thickness, 0.004f);
  EXPECT_EQ(cloth.stretch.z, 3.0f);
  EXPECT_EQ(cloth.shear.x, 4.0f);
  // The nested list [[4, 5], [6, 9]] is read row by row, so the third value is 6 and the 9 is left
  // out.
  EXPECT_EQ(cloth.shear.z, 6.0f);
  EXPECT_EQ(cloth.bending.y, 8.0f);
  ObjectDataInput collider_expected;
  // memcmp compares any padding bytes as well, so the expected record is zeroed as raw memory
  // before its one non-zero field is set. A collider has mass 1 and zeros elsewhere.
  std::memset(&collider_expected, 0, sizeof collider_expected);
  collider_expected.mass = 1.0f;
  EXPECT_EQ(std::memcmp(&p.objects[1], &collider_expected, sizeof(ObjectDataInput)), 0);

  // Row 1, column 2 holds 1 * 4 + 2 = 6 and is off the diagonal that gets 10 added. A transposed
  // copy would show 9 here.
  EXPECT_EQ(p.world_matrices[0].m[1][2], 6.0f);
  EXPECT_EQ(p.world_matrices[1].m[3][3], 1.0f);
  EXPECT_EQ(p.world_matrices[1].m[0][3], 0.0f);
  EXPECT_TRUE(p.sewings.empty());
  EXPECT_TRUE(p.stitches.empty());
}

TEST(InputPacker, ClothOnlyCountsEverythingAndFacesUp) {
  const PackedScene p = pack_input_data(make_scene(R"(
scene["mesh_list"] = [square(), square(2.0)]
scene["mesh_list"][1]["vertices_sim"] = scene["mesh_list"][1]["vertices"] * 3
)"));
  EXPECT_EQ(p.cloth_vertex_values, 24);
  EXPECT_EQ(p.cloth_edge_values, 20);
  EXPECT_EQ(p.cloth_triangle_values, 12);
  for (std::size_t t = 0; t < 4; ++t) {
    EXPECT_EQ(p.face_normals[3 * t], 0.0f);
    EXPECT_EQ(p.face_normals[3 * t + 2], 1.0f);
  }
  // Mesh 0 has no "vertices_sim": both vectors hold "vertices".
  for (std::size_t k = 0; k < 12; ++k) EXPECT_EQ(p.vertices_sim[k], p.vertices[k]);
  // Mesh 1 supplies its own "vertices_sim", three times its "vertices", so the two vectors part
  // from value 12 onwards.
  for (std::size_t k = 12; k < 24; ++k) EXPECT_EQ(p.vertices_sim[k], 3.0f * p.vertices[k]);
  EXPECT_EQ(p.vertex_offsets, (std::vector<int>{0, 4}));
  EXPECT_EQ(p.triangle_offsets, (std::vector<int>{0, 2}));
  // Mesh 0 fills the first 10 edge values, so this is the first index of mesh 1: local vertex 0
  // plus the offset 4.
  EXPECT_EQ(p.edges[10], 4);
}

TEST(InputPacker, SceneWithoutClothHasAnEmptyClothPrefix) {
  // dict(collider) is a shallow copy, so both meshes refer to the same arrays and the second set
  // of normals repeats the first.
  const PackedScene p = pack_input_data(make_scene(R"(scene["mesh_list"] = [collider, dict(collider)])"));
  EXPECT_EQ(p.cloth_vertex_values, 0);
  EXPECT_EQ(p.cloth_edge_values, 0);
  EXPECT_EQ(p.cloth_triangle_values, 0);
  EXPECT_EQ(p.face_normals, (std::vector<float>{0, 0.6f, 0.8f, 0, 0.6f, 0.8f}));
}

TEST(InputPacker, EmptySceneIsEmpty) {
  // The mesh list may be a tuple. Both keys are still present, because a missing "sewings" is an
  // error even when there is nothing to sew.
  const PackedScene p = pack_input_data(make_scene(R"(scene = {"mesh_list": (), "sewings": []})"));
  EXPECT_TRUE(p.vertices.empty());
  EXPECT_TRUE(p.objects.empty());
  EXPECT_EQ(p.cloth_vertex_values, 0);
}

TEST(InputPacker, ShortWeightsLeaveTheRestAtZero) {
  // One value is given for four vertices. Vertex 1 has weight 1 in the base scene, so the zero
  // checked below shows that the short list replaced it.
  const PackedScene p = pack_input_data(make_scene(R"(scene["mesh_list"][0]["fixed_vertices"] = [0.5])"));
  EXPECT_EQ(p.fixed_weights[0], 0.5f);
  EXPECT_EQ(p.fixed_weights[1], 0.0f);
}

TEST(InputPacker, SewingsTileTheStitchList) {
  const PackedScene p = pack_input_data(make_scene(R"(
scene["mesh_list"] = [square(), square(2.0), square(4.0)]
scene["sewings"] = [
    {"stitches": np.array([[0, 1], [1, 0], [3, 3]], np.int32), "patterns": (1, 0)},
    {"stitches": np.arange(10, dtype=np.int32).reshape(5, 2) % 3, "patterns": [0, 2], "angle": 1.5, "compress": 0},
    {"stitches": np.zeros((0, 2), np.int32), "patterns": [2, 2]},
]
)"));
  ASSERT_EQ(p.sewings.size(), 3u);
  // Each sewing starts where the one before it ended: 0, then 0 + 3 = 3, then 3 + 5 = 8.
  EXPECT_EQ(p.sewings[0].first_stitch, 0);
  EXPECT_EQ(p.sewings[0].stitch_count, 3);
  // "angle" and "compress" are optional and default to 0 and 1.
  EXPECT_EQ(p.sewings[0].angle, 0.0f);
  EXPECT_EQ(p.sewings[0].compress, 1.0f);
  EXPECT_EQ(p.sewings[1].first_stitch, 3);
  EXPECT_EQ(p.sewings[1].stitch_count, 5);
  EXPECT_EQ(p.sewings[1].angle, 1.5f);
  // An explicit 0 must override the default of 1, so presence of the key decides and not whether
  // its value is zero.
  EXPECT_EQ(p.sewings[1].compress, 0.0f);
  // An empty sewing keeps its record, and its first_stitch equals the length of the whole list, so
  // it must not be used as an index without checking stitch_count.
  EXPECT_EQ(p.sewings[2].first_stitch, 8);
  EXPECT_EQ(p.sewings[2].stitch_count, 0);
  ASSERT_EQ(p.stitches.size(), 8u);
  // Sewing 0 joins mesh 1 (offset 4) to mesh 0 (offset 0).
  EXPECT_EQ(p.stitches[0].x, 4);
  // "patterns" is (1, 0), so the first column takes the offset of mesh 1 and the second that of
  // mesh 0: the row (0, 1) becomes (4, 1).
  EXPECT_EQ(p.stitches[0].y, 1);
  EXPECT_EQ(p.stitches[2].x, 7);
  EXPECT_EQ(p.stitches[2].y, 3);
  // Sewing 1, row 4 = (8 % 3, 9 % 3) from mesh 0 to mesh 2 (offset 8).
  EXPECT_EQ(p.stitches[7].x, 2);
  EXPECT_EQ(p.stitches[7].y, 8);
}

TEST(InputPacker, FirstMissingKeyFollowsTheReadOrder) {
  // Where an edit deletes two keys, the expected text names the one read first: "fixed_vertices"
  // before "mass", "granularity" before "world_matrix", "object_type" before "normals", and a
  // mesh's "world_matrix" before the scene's "sewings". Reordering the reads changes which error a
  // caller sees.
  const struct {
    const char* edit;
    const char* key;
  } rows[] = {
      {"del scene['mesh_list']", "scene[\"mesh_list\"]: missing"},
      // First pass reads vertices, edges, triangles of every mesh first.
      {"del scene['mesh_list'][0]['mass']; del scene['mesh_list'][1]['triangles']", "mesh_list[1][\"triangles\"]: missing"},
      {"del scene['mesh_list'][0]['world_matrix']; del scene['sewings']", "mesh_list[0][\"world_matrix\"]: missing"},
      {"del scene['mesh_list'][0]['mass']; del scene['mesh_list'][0]['fixed_vertices']", "mesh_list[0][\"fixed_vertices\"]: missing"},
      {"del scene['mesh_list'][0]['attached_vertices']; del scene['mesh_list'][0]['edges']", "mesh_list[0][\"edges\"]: missing"},
      {"del scene['mesh_list'][0]['granularity']; del scene['mesh_list'][0]['world_matrix']", "mesh_list[0][\"granularity\"]: missing"},
      {"del scene['mesh_list'][1]['normals']; del scene['mesh_list'][1]['object_type']", "mesh_list[1][\"object_type\"]: missing"},
      {"del scene['mesh_list'][1]['normals']", "mesh_list[1][\"normals\"]: missing"},
      {"del scene['mesh_list'][0]['bending']", "mesh_list[0][\"bending\"]: missing"},
      {"del scene['sewings']", "scene[\"sewings\"]: missing"},
      {"scene['sewings'] = [{'patterns': [0, 1]}]", "sewings[0][\"stitches\"]: missing"},
      {"scene['sewings'] = [{'stitches': np.zeros((1, 2), np.int32)}]", "sewings[0][\"patterns\"]: missing"},
  };
  for (const auto& row : rows) EXPECT_EQ(key_error_of(make_scene(row.edit)), row.key) << row.edit;
  // Keys not listed for a mesh's type are never read.
  EXPECT_EQ(key_error_of(make_scene("del scene['mesh_list'][0]['stretch']; scene['mesh_list'] = scene['mesh_list'][1:]")),
            "");
  // None is not a number, so reading "mass" from the collider would raise a TypeError, which
  // key_error_of does not catch.
  EXPECT_EQ(key_error_of(make_scene("for k in ('mass', 'fixed_vertices', 'stretch'): scene['mesh_list'][1][k] = None")),
            "");
}

TEST(InputPacker, ValuesOfTheWrongKindNameTheKeyAndWhatTheyAre) {
  // An optional key is checked too once it is present, as "angle" shows. "object_type" must be a
  // real int, so even the whole number 1.0 is refused.
  const struct {
    const char* edit;
    const char* message;
  } rows[] = {
      {"scene['sewings'] = [{'stitches': np.zeros((1, 2), np.int32), 'patterns': [0, 1], 'angle': 'wide'}]",
       "sewings[0][\"angle\"]: expected a number, got str"},
      {"scene['mesh_list'][0]['mass'] = '0.2'", "mesh_list[0][\"mass\"]: expected a number, got str"},
      {"scene['mesh_list'][0]['thickness'] = None", "mesh_list[0][\"thickness\"]: expected a number, got NoneType"},
      {"scene['mesh_list'][1]['object_type'] = 1.0", "mesh_list[1][\"object_type\"]: expected an int, got float"},
  };
  for (const auto& row : rows) {
    try {
      pack_input_data(make_scene(row.edit));
      ADD_FAILURE() << "expected a TypeError: " << row.edit;
    } catch (const py::type_error& e) {
      EXPECT_EQ(std::string(e.what()), row.message) << row.edit;
    }
  }
}

TEST(InputPacker, TooFewMatrixValuesNameTheKey) {
  try {
    // A 3x3 matrix has 9 values. They are not padded to 16, and the message carries the path of
    // the key.
    pack_input_data(make_scene("scene['mesh_list'][0]['world_matrix'] = np.eye(3)"));
    FAIL() << "expected a ValueError";
  } catch (const py::value_error& e) {
    EXPECT_EQ(std::string(e.what()), "mesh_list[0][\"world_matrix\"]: expected 16 values (a 4x4 matrix), got 9");
  }
}

TEST(InputPacker, IndicesThatWouldWrapAreRefusedNamingTheKey) {
  // A plain cast would turn 2**32 + 3 into 3, a valid vertex of the square, and the wrong edge
  // would go unnoticed. The message therefore shows the value before any narrowing.
  const struct {
    const char* edit;
    const char* message;
  } rows[] = {
      {"scene['mesh_list'][0]['edges'] = np.array([[0, 1], [0, 2], [1, 2], [1, 3], [2, 2**32 + 3]], np.int64)",
       "mesh_list[0][\"edges\"]: value 4294967299 does not fit int32"},
      {"scene['mesh_list'][1]['triangles'] = np.array([[0, 1, -2**31 - 1]], np.int64)",
       "mesh_list[1][\"triangles\"]: value -2147483649 does not fit int32"},
      {"scene['mesh_list'][0]['triangles'] = np.array([[0, 1, 2], [1, 3, 2**32 + 2]], np.uint64)",
       "mesh_list[0][\"triangles\"]: value 4294967298 does not fit int32"},
      {"scene['mesh_list'][0]['edges'] = np.array([[0, 1], [0, 2], [1, 2], [1, 3], [2, np.nan]])",
       "mesh_list[0][\"edges\"]: value nan does not fit int32"},
      {"scene['mesh_list'][0]['edges'] = [[0, 1], [0, 2], [1, 2], [1, 3], [2, 3e9]]",
       "mesh_list[0][\"edges\"]: value 3000000000.0 does not fit int32"},
      {"scene['mesh_list'] = [square(), square(2)]; "
       "scene['sewings'] = [{'stitches': np.array([[0, 2**32 + 1]], np.int64), 'patterns': [0, 1]}]",
       "sewings[0][\"stitches\"]: value 4294967297 does not fit int32"},
      // The offset of a later mesh is added in 64 bits; the index is shown as given.
      {"scene['mesh_list'][1]['edges'] = np.array([[0, 2**31 - 1]], np.int32)",
       "vertex index 2147483647 does not fit int32 once offset by 4"},
  };
  for (const auto& row : rows) {
    try {
      pack_input_data(make_scene(row.edit));
      ADD_FAILURE() << "expected ValueError: " << row.edit;
    } catch (const py::value_error& e) {
      EXPECT_EQ(std::string(e.what()), row.message) << row.edit;
    }
  }
  // Floats that are whole numbers are indices; a fraction is no vertex.
  const PackedScene packed =
      pack_input_data(make_scene("scene['mesh_list'][0]['edges'] = np.array([[0, 1], [0, 2], [1, 2], [1, 3], [2, 3.0]])"));
  // The 3.0 makes the whole array floating point, yet its entries are stored as plain ints.
  EXPECT_EQ(packed.edges[9], 3);
  try {
    pack_input_data(make_scene("scene['mesh_list'][0]['edges'] = np.array([[0, 1], [0, 2], [1, 2], [1, 3], [2, 3.9]])"));
    ADD_FAILURE() << "a fractional index was taken";
  } catch (const py::value_error& e) {
    // Here "value 9" is the position in the flattened array, counted from 0, and 3.9 is what was
    // found there. The packer is stricter than to_int_vector, which would truncate it to 3.
    EXPECT_EQ(std::string(e.what()), "mesh_list[0][\"edges\"]: value 9 is 3.9, not a whole number (indices must be integers)");
  }
}

}  // namespace
