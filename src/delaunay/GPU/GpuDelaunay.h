// Host driver of one constrained Delaunay triangulation on the device:
// Morton-sorted input, a first triangle closed off by a point at infinity,
// parallel insertion rounds with flipping between them, constraint recovery,
// and output of the finite triangles in input indices. One object per call;
// it owns every device array of the computation.
#pragma once

#include <vector>

#include "delaunay/CommonTypes.h"
#include "delaunay/PerfTimer.h"
#include "delaunay/GPU/KerPredWrapper.h"
#include "delaunay/GPU/MemoryManager.h"
#include "delaunay/GPU/SmallCounters.h"

class GpuDelaunay {
 public:
  GpuDelaunay();
  ~GpuDelaunay();
  GpuDelaunay(const GpuDelaunay&) = delete;
  GpuDelaunay& operator=(const GpuDelaunay&) = delete;

  // Throws std::runtime_error on degenerate input ("Input too degenerate!!!").
  void compute(const DelaunayInput& input, DelaunayOutput& output);

  // Test hook: called after every phase with the phase name; a test can
  // check the adjacency there. Null by default.
  using PhaseHook = void (*)(const char* phase, const std::vector<Tri>& tris, const std::vector<TriOpp>& opps,
                             const std::vector<char>& triState, int infIdx);
  static void setPhaseHook(PhaseHook hook);

 private:
  void prepareFlipState();
  void makeFirstTriangles();
  void insertStep();
  void reorderTris(DevVector<int>& triWinner, DevVector<int>& splitTriList);
  template <class T>
  void reorderGrow(DevVector<int>& shiftMap, DevVector<T>& vec, int newTriNum);
  void reorderAdjacency(DevVector<int>& shiftMap, int newTriNum);
  void flipLoop(bool fastFirst);
  int compactInPlace(DevVector<int>& list);
  bool flipRound(int mode);
  void checkPass(int mode, int actNum, DevVector<int>& flipVote);
  void relocatePoints(bool resetNotes);
  void markSpecial();
  void recoverConstraints();
  void prepareConstraints();
  bool markCrossings();
  bool consFlipRound(int& flipNum);
  void finishFlips(int traceStart, int flipNum, DevVector<int>& flipTriList);
  void pairStatusPass();
  void consFlipCheckPass(DevVector<int>& flipVote);
  void verifyConstraintEdges();
  void copyResult();
  void compactResult();
  void releaseWork();
  void timerOpen(int level);
  void timerClose(int level, double& accumulator);
  void uploadPredWrapper();
  void runPhaseHook(const char* phase);

  const DelaunayInput* _input = nullptr;
  DelaunayOutput* _output = nullptr;

  DevVector<Point2> _points;
  DevVector<Segment> _constraints;
  int _pointTotal = 0;
  int _triCapacity = 0;
  double _minVal = 0, _maxVal = 0;
  DevVector<Tri> _tris;
  DevVector<TriOpp> _opps;
  DevVector<char> _triState;
  bool _flipAfterInsert = true;
  int _activeMode = 0;
  int _insertCount = 0;
  DevVector<int> _activeTris;
  DevVector<int> _flipVote;  // per-triangle votes of the flip loop (pool view)
  DevVector<int2> _flipNote;
  DevVector<FlipItem> _flips;
  DevVector<int> _triConsCode;
  DevVector<int> _consWork;
  MemoryPool _pool;
  DevVector<int> _inputIndex;
  DevVector<int> _pointTri;
  std::vector<int> _flipBatchStart;
  SmallCounters _counters;
  Point2 _infinityPoint{0, 0};
  int _infinityIdx = -1;
  int _pendingPoints = 0;
  PredWrapper _predContext{};
  PerfTimer _timerTotal, _timerPhase;
  bool _workReleased = true;
};
