#include "port/device.cuh"

#include "delaunay/GPU/GpuDelaunay.h"

#include <thrust/extrema.h>
#include <thrust/sequence.h>
#include <thrust/transform.h>

#include <iostream>
#include <stdexcept>

#include "delaunay/GPU/CudaWrapper.h"
#include "delaunay/GPU/KerCommon.h"
#include "delaunay/GPU/KerDivision.h"
#include "delaunay/GPU/KerPredicates.h"
#include "delaunay/GPU/ThrustWrapper.h"

namespace {

GpuDelaunay::PhaseHook gPhaseHook = nullptr;

constexpr int kBlocks = 512;
constexpr int kThreads = 128;
constexpr int kFlipThreads = 32;
constexpr int kExactBlocks = 64;
constexpr int kExactThreads = 32;

// Blocks for a grid-stride launch over `num` items: the kernel's usual grid
// (`maxBlocks`), but no more blocks than the items need. A grid-stride loop
// covers every item with any grid, so this changes only how many threads
// find nothing to do: with the full grid a round over a few hundred items
// would start 65536 threads (on the host backend each is a loop turn).
int gridFor(long long num, int threads) {
  const long long need = (num + threads - 1) / threads;
#if defined(SORVEL_BACKEND_HOST)
  // HOST: the threads of a block run one after another, so a capped grid
  // makes each thread stride through memory by the grid's size; one thread
  // per item keeps the accesses sequential (a quarter faster at 1e6 points).
  return need < 1 ? 1 : static_cast<int>(need);
#else
  return need < 1 ? 1 : (need < kBlocks ? static_cast<int>(need) : kBlocks);
#endif
}

// Blocks for a kernel over a list whose length a counter holds on the device
// and `bound` bounds: the kernel's usual grid, fewer when the bound needs
// fewer. The list is usually much shorter than its bound, so on the host too
// the grid stays capped rather than one thread per possible item.
int listGridFor(long long bound, int threads, int maxBlocks) {
  const long long need = (bound + threads - 1) / threads;
  return need < 1 ? 1 : (need < maxBlocks ? static_cast<int>(need) : maxBlocks);
}

// Distance of p from the line through origin with direction dir, as the bit
// pattern of a non-negative float (bit patterns order like the values). The
// value is divided by the squared coordinate range first, so that it neither
// underflows nor overflows single precision for tiny or huge coordinates.
struct Get2Ddist {
  Point2 _origin, _dir;
  double _invScale;
  __device__ int operator()(const Point2& p) const {
    const double d = (_dir.x * (p.y - _origin.y) - _dir.y * (p.x - _origin.x)) * _invScale;
    float f = static_cast<float>(d);
    f = f < 0.0f ? -f : f;
    return __float_as_int(f);
  }
};

struct CompareX {
  __host__ __device__ bool operator()(const Point2& a, const Point2& b) const { return a.x < b.x; }
};

}  // namespace

// One thread per source element: destination[i + shift[i]] = source[i].
template <class T>
__global__ void kerShift(KerArray<int> shift, T* source, T* destination) {
  DEL_FOR_EACH(i, shift._num) { destination[i + shift._arr[i]] = source[i]; }
}

// One thread per entry of the active list that kerMarkRejectedFlips left
// (entries of triangles that voted): their own vote slot and their three
// neighbours' back to INT_MAX. Every vote of a round was written by a voting
// triangle on itself and on a neighbour, so this restores the whole array for
// the next round at the cost of the active list, not of all triangles.
__global__ void kerResetVotes(KerArray<int> activeTris, const TriOpp* opps, int* flipVote) {
  DEL_FOR_EACH(i, activeTris._num) {
    const int t = activeTris._arr[i];
    if (t < 0) continue;
    port::relaxed_store(&flipVote[t], INT_MAX);
    for (int j = 0; j < 3; ++j) {
      const int n = decOppTri(opps[t].entry[j]);
      if (n >= 0) port::relaxed_store(&flipVote[n], INT_MAX);
    }
  }
}

void GpuDelaunay::setPhaseHook(PhaseHook hook) { gPhaseHook = hook; }

GpuDelaunay::GpuDelaunay() = default;

GpuDelaunay::~GpuDelaunay() {
  // After an exception the work of the call is still held: the process-wide
  // scratch cache and the predicate constants are returned here; the pool
  // and the owned vectors free themselves.
  if (!_workReleased) {
    releaseScratch();
    _predContext.cleanup();
  }
}

void GpuDelaunay::timerOpen(int level) {
  if (level > _input->profileLevel) return;
  cudaSafeCall(cudaDeviceSynchronize());
  (level == 0 ? _timerTotal : _timerPhase).start();
}

void GpuDelaunay::timerClose(int level, double& accumulator) {
  if (level > _input->profileLevel) return;
  cudaSafeCall(cudaDeviceSynchronize());
  PerfTimer& timer = level == 0 ? _timerTotal : _timerPhase;
  timer.stop();
  accumulator += timer.value();
}

void GpuDelaunay::uploadPredWrapper() {
  uploadPredWrapperDivision(_predContext);
  uploadPredWrapperPredicates(_predContext);
}

void GpuDelaunay::runPhaseHook(const char* phase) {
  if (gPhaseHook == nullptr) return;
  std::vector<Tri> tris;
  std::vector<TriOpp> opps;
  std::vector<char> state;
  _tris.copyToHost(tris);
  _opps.copyToHost(opps);
  _triState.copyToHost(state);
  gPhaseHook(phase, tris, opps, state, _infinityIdx);
}

void GpuDelaunay::compute(const DelaunayInput& input, DelaunayOutput& output) {
  cudaDeviceSetCacheConfig(cudaFuncCachePreferL1);
  _input = &input;
  _output = &output;
  output.initMs = output.splitMs = output.flipMs = output.relocateMs = output.sortMs = output.constraintMs =
      output.outputMs = output.totalMs = 0;
  _workReleased = false;
  // Library algorithms run on the caller, except the set-up's one-time
  // passes over all points (prepareFlipState): a round's scans are cheaper
  // serial than a parallel region that waits for descheduled threads.
  const port::SerialAlgorithmScope algorithms;

  timerOpen(0);
  prepareFlipState();
  _flipAfterInsert = !input.insertAllFirst;
  while (_pendingPoints > 0) {
    insertStep();
    runPhaseHook("insert");
    if (_flipAfterInsert) {
      // Fast rounds leave the edges their filter cannot decide (and, below
      // 2048 active triangles, all of them) to exact rounds. Running those
      // after every step keeps the triangulation Delaunay while points are
      // inserted; deferred to the end, a nearly degenerate input (points near
      // a line or on a few lines) ends up with long thin triangles whose
      // repair takes thousands of exact rounds of a few flips each.
      flipLoop(true);
      runPhaseHook("flip");
    }
  }
  flipLoop(!_flipAfterInsert);
  runPhaseHook("exact flip");
  if (!input.constraints.empty()) recoverConstraints();
  flipLoop(true);
  runPhaseHook("final flip");
  if (!input.constraints.empty()) verifyConstraintEdges();
  copyResult();
  timerClose(0, output.totalMs);
  releaseWork();
}

void GpuDelaunay::prepareFlipState() {
  timerOpen(1);
  const int n = static_cast<int>(_input->points.size());
  const port::AlgorithmScope algorithms(n);
  const int m = static_cast<int>(_input->constraints.size());
  _pointTotal = n + 1;
  _triCapacity = 2 * _pointTotal;

  _points.resize(_pointTotal);
  _points.resize(n);
  if (cudaMemcpy(_points.data(), _input->points.data(), n * sizeof(Point2), cudaMemcpyHostToDevice) != cudaSuccess)
    throw std::runtime_error("trivial_device_copy H->D failed");
  _constraints.copyFromHost(_input->constraints.data(), m);

  _tris.resize(_triCapacity);
  _opps.resize(_triCapacity);
  _triState.resize(_triCapacity);
  _counters.init(2, 8192);
  if (m > 0) _consWork.resize(m);

  _pool.addBlock<FlipItem>(_triCapacity);
  _pool.addBlock<int2>(_triCapacity);
  _pool.addBlock<int>(_pointTotal);
  for (int i = 0; i < 4; ++i) _pool.addBlock<int>(_triCapacity);
  if (m > 0) _pool.addBlock<int>(_triCapacity);

  const thrust::device_ptr<double> coords = thrust::device_pointer_cast(reinterpret_cast<double*>(_points.data()));
  const auto mm = thrust::minmax_element(coords, coords + 2 * n);
  _minVal = *mm.first;
  _maxVal = *mm.second;
  timerClose(1, _output->initMs);
  timerOpen(1);

  DevVector<int> mortonKeys = _pool.lend<int>(_pointTotal);
  mortonKeys.resize(n);
  _inputIndex.resize(_pointTotal);
  thrust::sequence(_inputIndex.begin(), _inputIndex.end());
  if (!_input->skipSort) {
    computeMortonKeys(_points.data(), n, mortonKeys.data(), _minVal, _maxVal);
    sortByMortonKey(mortonKeys.data(), n, _inputIndex.data(), _points.data());
  }
  _pool.release(mortonKeys);
  timerClose(1, _output->sortMs);
  timerOpen(1);

  makeFirstTriangles();
  timerClose(1, _output->initMs);
}

void GpuDelaunay::makeFirstTriangles() {
  const int n = static_cast<int>(_input->points.size());
  const auto pbegin = _points.begin();
  int e = static_cast<int>(thrust::min_element(pbegin, pbegin + n, CompareX()) - pbegin);
  int f = static_cast<int>(thrust::max_element(pbegin, pbegin + n, CompareX()) - pbegin);
  const Point2 pe = _points.read(e), pf = _points.read(f);

  const double range = _maxVal - _minVal;
  const double invScale = range > 0.0 ? 1.0 / (range * range) : 1.0;
  DevVector<int> distArr = _pool.lend<int>(_pointTotal);
  distArr.resize(n);
  thrust::transform(pbegin, pbegin + n, distArr.begin(), Get2Ddist{pe, Point2{pf.x - pe.x, pf.y - pe.y}, invScale});
  const int mi = static_cast<int>(thrust::max_element(distArr.begin(), distArr.end()) - distArr.begin());
  const Point2 pm = _points.read(mi);
  _pool.release(distArr);

  const double ort = hostOrient2d(pe, pf, pm);
  if (ort == 0.0) {
    std::cout << "Input too degenerate!!!\n" << std::endl;
    throw std::runtime_error("Input too degenerate!!!");
  }
  if (ort < 0.0) std::swap(e, f);
  const Tri first{{e, f, mi}};

  _infinityPoint = Point2{(pe.x + pf.x + pm.x) / 3.0, (pe.y + pf.y + pm.y) / 3.0};
  _infinityIdx = _pointTotal - 1;
  _points.resize(_pointTotal);
  if (cudaMemcpy(_points.data() + _infinityIdx, &_infinityPoint, sizeof(Point2), cudaMemcpyHostToDevice) !=
      cudaSuccess)
    throw std::runtime_error("trivial_device_copy H->D failed");

  _predContext.init(_points.data(), _pointTotal, _input->skipSort ? nullptr : _inputIndex.data(), _infinityIdx);
  uploadPredWrapper();

  _tris.resize(4);
  _opps.resize(4);
  _triState.resize(4);
  PORT_LAUNCH(kerMakeFirstTri, 1, 1)(_tris.data(), _opps.data(), _triState.data(), first, _infinityIdx);
  CudaCheckError();

  _pointTri.resize(_pointTotal);
  DevVector<int> exactList = _pool.lend<int>(_pointTotal);
  _counters.advance();
  PORT_LAUNCH(kerInitPointLocationFast, gridFor(_pointTotal, kThreads), kThreads)
  (_pointTri.toKernel(), exactList.data(), _counters.ptr(), first);
  PORT_LAUNCH(kerInitPointLocationExact, listGridFor(_pointTotal, kExactThreads, kExactBlocks), kExactThreads)
  (_pointTri.data(), exactList.data(), _counters.ptr(), first);
  CudaCheckError();
  _pool.release(exactList);
  _pendingPoints = _pointTotal - 4;
}

void GpuDelaunay::insertStep() {
  timerOpen(1);
  const int triNum = static_cast<int>(_tris.size());
  int sampleCount = _pointTotal;
  if (_pointTotal / triNum > 100) sampleCount = 100 * triNum;

  DevVector<int> triScore = _pool.lend<int>(_triCapacity);
  triScore.assign(triNum, INT_MIN);
  DevVector<int> pointScore = _pool.lend<int>(_pointTotal);
  pointScore.resize(sampleCount);
  PORT_LAUNCH(kerVoteForPoint, gridFor(sampleCount, kThreads), kThreads)(_pointTri.toKernel(), _tris.data(),
                                                                         pointScore.data(), triScore.data(),
                                                                         sampleCount);
  CudaCheckError();

  DevVector<int> triWinner = _pool.lend<int>(_triCapacity);
  triWinner.assign(triNum, INT_MAX);
  PORT_LAUNCH(kerPickWinnerPoint, gridFor(sampleCount, kThreads), kThreads)(_pointTri.toKernel(), pointScore.data(),
                                                                            triScore.data(), triWinner.data(),
                                                                            sampleCount);
  PORT_LAUNCH(kerUnscrambleWinner, gridFor(triNum, kThreads), kThreads)(triWinner.toKernel(), triScore.data());
  CudaCheckError();
  _pool.release(pointScore);
  _pool.release(triScore);

  DevVector<int> splitTriList = _pool.lend<int>(_pointTotal);
  _insertCount = collectTrisWithPoint(triWinner, splitTriList);
  if (_insertCount == 0)
    throw std::runtime_error("internal error: an insertion round inserted no point while points are pending");
  const int newTriNum = triNum + 2 * _insertCount;

  if (_pendingPoints - _insertCount < _insertCount && 0.1 * _pointTotal > static_cast<double>(_insertCount))
    _flipAfterInsert = false;

  int triNumArg;
  if (_flipAfterInsert && !_input->skipReorder) {
    timerClose(1, _output->splitMs);
    reorderTris(triWinner, splitTriList);
    timerOpen(1);
    triNumArg = -1;
  } else {
    triNumArg = triNum;
  }

  DevVector<int> insertTriMap = _pool.lend<int>(_triCapacity);
  insertTriMap.assign(triNumArg == -1 ? newTriNum : triNum, -1);
  scatterSequence(splitTriList, insertTriMap);

  _tris.resize(newTriNum);
  _opps.resize(newTriNum);
  _triState.resize(newTriNum);
  timerClose(1, _output->splitMs);
  timerOpen(1);

  DevVector<int> exactList = _pool.lend<int>(_pointTotal);
  _counters.advance();
  PORT_LAUNCH(kerSplitPointsFast, gridFor(_pointTotal, kThreads), kThreads)(_pointTri.toKernel(), triWinner.data(),
                                                                            _tris.data(), insertTriMap.data(),
                                                                            exactList.data(), _counters.ptr(),
                                                                            triNumArg);
  PORT_LAUNCH(kerSplitPointsExactSoS, listGridFor(_pointTotal, kExactThreads, kExactBlocks), kExactThreads)
  (_pointTri.data(), triWinner.data(), _tris.data(), insertTriMap.data(), exactList.data(), _counters.ptr(), triNumArg);
  CudaCheckError();
  _pool.release(exactList);
  timerClose(1, _output->relocateMs);
  timerOpen(1);

  PORT_LAUNCH(kerSplitTri, gridFor(_insertCount, kFlipThreads), kFlipThreads)(splitTriList.toKernel(), _tris.data(),
                                                                              _opps.data(), _triState.data(),
                                                                              insertTriMap.data(), triWinner.data(),
                                                                              triNumArg);
  CudaCheckError();
  _pool.release(triWinner);
  _pool.release(insertTriMap);
  _pool.release(splitTriList);
  _pendingPoints -= _insertCount;
  timerClose(1, _output->splitMs);
}

template <class T>
void GpuDelaunay::reorderGrow(DevVector<int>& shiftMap, DevVector<T>& vec, int newTriNum) {
  DevVector<T> tmp = _pool.lend<T>(newTriNum);
  tmp.resize(newTriNum);
  PORT_LAUNCH(kerShift<T>, gridFor(shiftMap.size(), kThreads), kThreads)(shiftMap.toKernel(), vec.data(), tmp.data());
  CudaCheckError();
  vec.copyFromDevice(tmp.data(), newTriNum);
  _pool.release(tmp);
}

void GpuDelaunay::reorderAdjacency(DevVector<int>& shiftMap, int newTriNum) {
  DevVector<TriOpp> tmp = _pool.lend<TriOpp>(newTriNum);
  tmp.resize(newTriNum);
  PORT_LAUNCH(kerShiftOpp, gridFor(shiftMap.size(), kThreads), kThreads)(shiftMap.toKernel(), _opps.data(), tmp.data(),
                                                                         newTriNum);
  CudaCheckError();
  _opps.copyFromDevice(tmp.data(), newTriNum);
  _pool.release(tmp);
}

void GpuDelaunay::reorderTris(DevVector<int>& triWinner, DevVector<int>& splitTriList) {
  timerOpen(1);
  const int insertCount = static_cast<int>(splitTriList.size());
  const int triNum = static_cast<int>(_tris.size());
  const int newTriNum = triNum + 2 * insertCount;

  DevVector<int> shiftMap = _pool.lend<int>(_triCapacity);
  scanTrisWithPoint(triWinner, shiftMap);
  reorderGrow(shiftMap, _tris, newTriNum);
  reorderGrow(shiftMap, _triState, newTriNum);
  reorderGrow(shiftMap, triWinner, newTriNum);
  reorderAdjacency(shiftMap, newTriNum);
  PORT_LAUNCH(kerShiftTriIdx, gridFor(_pointTotal, kThreads), kThreads)(_pointTri.toKernel(), shiftMap.data());
  CudaCheckError();
  PORT_LAUNCH(kerShiftTriIdx, gridFor(insertCount, kThreads), kThreads)(splitTriList.toKernel(), shiftMap.data());
  CudaCheckError();
  _pool.release(shiftMap);
  timerClose(1, _output->sortMs);
}

// Fast rounds (when `fastFirst`), then the undecided edges marked, then exact
// rounds, with one flip trace and one relocation for both: a relocation
// passes over every point.
void GpuDelaunay::flipLoop(bool fastFirst) {
  timerOpen(1);
  _flips = _pool.lend<FlipItem>(_triCapacity);
  _flipNote = _pool.lend<int2>(_triCapacity);
  _activeTris = _pool.lend<int>(_triCapacity);
  _flipVote = _pool.lend<int>(_triCapacity);
  // Flips, votes and the exact check write only below the triangle count,
  // which stays fixed during the loop.
  _flipNote.assign(_tris.size(), make_int2(-1, -1));
  _flipVote.assign(_tris.size(), INT_MAX);
  if (fastFirst) {
    _activeMode = 0;
    while (flipRound(0)) {
    }
  }
  markSpecial();
  _activeMode = 0;
  while (flipRound(1)) {
  }
  timerClose(1, _output->flipMs);
  relocatePoints(false);
  _pool.release(_flipVote);
  _pool.release(_flipNote);
  _pool.release(_flips);
  _pool.release(_activeTris);
}

// Drops the negative entries of `list` (keeping the order) through a lent
// temporary; returns the new length.
int GpuDelaunay::compactInPlace(DevVector<int>& list) {
  DevVector<int> tmp = _pool.lend<int>(_triCapacity, true);
  return removeNegative(list, tmp);
}

bool GpuDelaunay::flipRound(int mode) {
  const int triNum = static_cast<int>(_tris.size());
  if (_activeMode == 0) {
    collectActiveTris(_triState, _activeTris);
  } else {
    compactInPlace(_activeTris);
  }
  const int actNum = static_cast<int>(_activeTris.size());
  if (actNum == 0 || (mode == 0 && actNum < 2048)) return false;

  _activeMode = (actNum < 65536 && 2 * static_cast<std::size_t>(actNum) < _activeTris.capacity() &&
                 2 * actNum < triNum)
                    ? 1
                    : 0;

  // _flipVote holds INT_MAX below triNum at the start of every round.
  checkPass(mode, actNum, _flipVote);

  DevVector<int> flipTriList = _pool.lend<int>(_triCapacity);
  flipTriList.resize(actNum);
  PORT_LAUNCH(kerMarkRejectedFlips, gridFor(actNum, kThreads), kThreads)(_activeTris.data(), _opps.data(),
                                                                         _flipVote.data(), _triState.data(),
                                                                         flipTriList.data(), actNum, nullptr);
  CudaCheckError();
  // A reset writes four slots per active triangle; a refill is cheaper when
  // the active list is a quarter of the triangles or more.
  if (4LL * actNum < triNum) {
    PORT_LAUNCH(kerResetVotes, gridFor(actNum, kThreads), kThreads)(_activeTris.toKernel(), _opps.data(),
                                                                    _flipVote.data());
    CudaCheckError();
  } else {
    _flipVote.assign(triNum, INT_MAX);
  }

  const int flipNum = compactInPlace(flipTriList);
  if (flipNum == 0) {
    _pool.release(flipTriList);
    return false;
  }

  int traceStart = static_cast<int>(_flips.size());
  if (_flips.capacity() < static_cast<std::size_t>(traceStart + flipNum)) {
    timerClose(1, _output->flipMs);
    relocatePoints(true);
    timerOpen(1);
    traceStart = 0;
  }
  _flips.grow(traceStart + flipNum);
  _flipNote.resize(triNum);
  if (_activeMode == 1) _activeTris.resize(actNum + flipNum);

  PORT_LAUNCH(kerFlip, gridFor(flipNum, kFlipThreads), kFlipThreads)
  (flipTriList.toKernel(), _tris.data(), _opps.data(), _triState.data(), _flipNote.data(),
   _activeMode == 1 ? _activeTris.data() : nullptr, _flips.data(), nullptr, nullptr, traceStart, actNum);
  CudaCheckError();
  _flipBatchStart.push_back(traceStart);
  finishFlips(traceStart, flipNum, flipTriList);
  return true;
}

void GpuDelaunay::checkPass(int mode, int actNum, DevVector<int>& flipVote) {
  if (mode == 0) {
    PORT_LAUNCH(kerCheckDelaunayFast, gridFor(actNum, kThreads), kThreads)
    (_activeTris.data(), _tris.data(), _opps.data(), _triState.data(), flipVote.data(), actNum, nullptr);
    CudaCheckError();
    return;
  }
  _counters.advance();
  PORT_LAUNCH(kerCheckDelaunayExact_Fast, gridFor(actNum, kThreads), kThreads)
  (_activeTris.data(), _tris.data(), _opps.data(), _triState.data(), flipVote.data(), _flipNote.data(), actNum,
   _counters.ptr(), nullptr);
  PORT_LAUNCH(kerCheckDelaunayExact_Exact, listGridFor(actNum, kExactThreads, kExactBlocks), kExactThreads)
  (_tris.data(), _opps.data(), flipVote.data(), _flipNote.data(), _counters.ptr(), nullptr);
  CudaCheckError();
}

// Replays the trace and empties it; `resetNotes` clears the messages for
// further rounds of the same loop (the next loop clears them itself).
void GpuDelaunay::relocatePoints(bool resetNotes) {
  if (_flips.size() == 0) return;
  timerOpen(1);
  if (_pendingPoints > 0) {
    const int triNum = static_cast<int>(_tris.size());
    DevVector<int> triFlipLink = _pool.lend<int>(_triCapacity);
    triFlipLink.assign(triNum, -1);
    int end = static_cast<int>(_flips.size());
    for (int b = static_cast<int>(_flipBatchStart.size()) - 1; b >= 0; --b) {
      const int start = _flipBatchStart[b];
      PORT_LAUNCH(kerUpdateFlipTrace, gridFor(end - start, kThreads), kThreads)(_flips.data(), triFlipLink.data(),
                                                                                start, end - start);
      end = start;
    }
    CudaCheckError();
    DevVector<int> exactList = _pool.lend<int>(_pointTotal);
    _counters.advance();
    PORT_LAUNCH(kerRelocatePointsFast, gridFor(_pointTotal, kThreads), kThreads)
    (_pointTri.toKernel(), triFlipLink.data(), _flips.data(), exactList.data(), _counters.ptr());
    PORT_LAUNCH(kerRelocatePointsExact, listGridFor(_pointTotal, kThreads, kBlocks), kThreads)
    (_pointTri.data(), _flips.data(), exactList.data(), _counters.ptr());
    CudaCheckError();
    _pool.release(exactList);
    _pool.release(triFlipLink);
  }
  _flips.resize(0);
  _flipBatchStart.clear();
  if (resetNotes) _flipNote.assign(_tris.size(), make_int2(-1, -1));
  timerClose(1, _output->relocateMs);
}

void GpuDelaunay::markSpecial() {
  PORT_LAUNCH(kerMarkSpecialTris, gridFor(_triState.size(), kThreads), kThreads)(_triState.toKernel(), _opps.data());
  CudaCheckError();
}

namespace {

// Outer rounds of constraint recovery before it gives up.
constexpr int kMaxConstraintRounds = 4096;

struct MapThrough {
  const int* _map;
  __host__ __device__ int operator()(int v) const { return _map[v]; }
};

}  // namespace

void GpuDelaunay::recoverConstraints() {
  timerOpen(1);
  prepareConstraints();
  const int triNum = static_cast<int>(_tris.size());
  _triConsCode = _pool.lend<int>(triNum);
  _flips = _pool.lend<FlipItem>(_triCapacity);
  _flipNote = _pool.lend<int2>(_triCapacity);
  _activeTris = _pool.lend<int>(_triCapacity);
  _flipNote.assign(_triCapacity, make_int2(-1, -1));
  int rounds = 0;
  for (;;) {
    // Codes are marked afresh every round, so none is left from a chain that
    // earlier flips moved.
    _triConsCode.assign(triNum, -1);
    if (!markCrossings()) break;
    if (++rounds > kMaxConstraintRounds)
      throw std::runtime_error("constraintVec: constraint recovery does not finish (constraints intersect?)");
    collectNonNegative(_triConsCode, _activeTris);
    int flipped = 0;
    for (int call = 0; call < 5; ++call) {
      int flipNum = 0;
      if (!consFlipRound(flipNum)) break;
      flipped += flipNum;
    }
    if (flipped == 0)
      throw std::runtime_error("constraintVec: constraint recovery makes no progress (constraints intersect?)");
    scatterConstant(_activeTris, _triState.data(), 3);
  }
  _pool.release(_triConsCode);
  _pool.release(_flipNote);
  _pool.release(_activeTris);
  _pool.release(_flips);
  timerClose(1, _output->constraintMs);
}

void GpuDelaunay::prepareConstraints() {
  DevVector<int> sortedPosition = _pool.lend<int>(_pointTotal);
  sortedPosition.resize(_pointTotal);
  scatterSequence(_inputIndex, sortedPosition);
  int* ends = reinterpret_cast<int*>(_constraints.data());
  const int m2 = 2 * static_cast<int>(_constraints.size());
  thrust::transform(thrust::device_pointer_cast(ends), thrust::device_pointer_cast(ends) + m2,
                    thrust::device_pointer_cast(ends), MapThrough{sortedPosition.data()});
  _pool.release(sortedPosition);
  _pointTri.resize(_pointTotal);
  PORT_LAUNCH(kerMapTriToVert, gridFor(_tris.size(), kThreads), kThreads)(_tris.toKernel(), _pointTri.data());
  CudaCheckError();
  thrust::sequence(_consWork.begin(), _consWork.end());
}

bool GpuDelaunay::markCrossings() {
  _counters.advance();
  PORT_LAUNCH(kerMarkTriConsIntersectionFast, gridFor(_consWork.size(), kThreads), kThreads)
  (_consWork.toKernel(), _constraints.data(), _tris.data(), _opps.data(), _triState.data(), _pointTri.data(),
   _triConsCode.data(), _counters.ptr());
  PORT_LAUNCH(kerMarkTriConsIntersectionExact, gridFor(_consWork.size(), kThreads), kThreads)
  (_consWork.toKernel(), _constraints.data(), _tris.data(), _opps.data(), _triState.data(), _pointTri.data(),
   _triConsCode.data(), _counters.ptr());
  CudaCheckError();
  const int faults = _counters[0];
  if (faults & ConsFaultCrossing) throw std::runtime_error("constraintVec: constraints intersect");
  if (faults & ConsFaultThroughPoint)
    throw std::runtime_error("constraintVec: a constraint passes through another input point");
  return _counters[1] == 1;
}

void GpuDelaunay::pairStatusPass() {
  DevVector<int> exactList = _pool.lend<int>(_triCapacity);
  _counters.advance();
  PORT_LAUNCH(kerUpdatePairStatusFast, gridFor(_activeTris.size(), kThreads), kThreads)
  (_activeTris.toKernel(), _triConsCode.data(), _tris.data(), _opps.data(), _triState.data(), exactList.data(),
   _counters.ptr());
  PORT_LAUNCH(kerUpdatePairStatusExact, listGridFor(_activeTris.size(), kThreads, kBlocks), kThreads)
  (_triConsCode.data(), _tris.data(), _opps.data(), _triState.data(), exactList.data(), _counters.ptr());
  CudaCheckError();
  _pool.release(exactList);
}

void GpuDelaunay::consFlipCheckPass(DevVector<int>& flipVote) {
  DevVector<int> exactList = _pool.lend<int>(_triCapacity);
  _counters.advance();
  PORT_LAUNCH(kerCheckConsFlippingFast, gridFor(_activeTris.size(), kThreads), kThreads)
  (_activeTris.toKernel(), _triConsCode.data(), _triState.data(), _tris.data(), _opps.data(), flipVote.data(),
   exactList.data(), _counters.ptr());
  PORT_LAUNCH(kerCheckConsFlippingExact, listGridFor(_activeTris.size(), kThreads, kBlocks), kThreads)
  (_triConsCode.data(), _triState.data(), _tris.data(), _opps.data(), flipVote.data(), exactList.data(),
   _counters.ptr());
  CudaCheckError();
  _pool.release(exactList);
}

bool GpuDelaunay::consFlipRound(int& flipNum) {
  const int actNum = static_cast<int>(_activeTris.size());
  const int triNum = static_cast<int>(_tris.size());
  pairStatusPass();
  DevVector<int> flipVote = _pool.lend<int>(_triCapacity);
  flipVote.assign(triNum, INT_MAX);
  consFlipCheckPass(flipVote);
  DevVector<int> flipTriList = _pool.lend<int>(_triCapacity);
  flipTriList.resize(actNum);
  PORT_LAUNCH(kerMarkRejectedConsFlips, gridFor(actNum, kThreads), kThreads)(_activeTris.toKernel(),
                                                                             _triConsCode.data(), flipVote.data(),
                                                                             _triState.data(), _opps.data(),
                                                                             flipTriList.data(), nullptr);
  CudaCheckError();
  _pool.release(flipVote);
  flipNum = compactInPlace(flipTriList);
  if (flipNum == 0) {
    _pool.release(flipTriList);
    return false;
  }
  int traceStart = static_cast<int>(_flips.size());
  if (_flips.capacity() < static_cast<std::size_t>(traceStart + flipNum)) {
    _flips.resize(0);
    _flipNote.assign(_triCapacity, make_int2(-1, -1));
    traceStart = 0;
  }
  _flips.grow(traceStart + flipNum);
  _flipNote.resize(triNum);
  PORT_LAUNCH(kerFlip, gridFor(flipNum, kFlipThreads), kFlipThreads)(flipTriList.toKernel(), _tris.data(), _opps.data(),
                                                                     nullptr, _flipNote.data(), nullptr, _flips.data(),
                                                                     _triConsCode.data(), _pointTri.data(), traceStart,
                                                                     0);
  CudaCheckError();
  finishFlips(traceStart, flipNum, flipTriList);
  return true;
}

// Links the neighbours across the round's flips, then returns its list to
// the pool.
void GpuDelaunay::finishFlips(int traceStart, int flipNum, DevVector<int>& flipTriList) {
  PORT_LAUNCH(kerUpdateOpp, gridFor(flipNum, kFlipThreads), kFlipThreads)(_flips.data() + traceStart, _opps.data(),
                                                                          _flipNote.data(), flipTriList.data(),
                                                                          traceStart, flipNum);
  CudaCheckError();
  _pool.release(flipTriList);
}

// Every constraint must be an edge of the result before it is reported.
void GpuDelaunay::verifyConstraintEdges() {
  PORT_LAUNCH(kerMapTriToVert, gridFor(_tris.size(), kThreads), kThreads)(_tris.toKernel(), _pointTri.data());
  CudaCheckError();
  _counters.advance();
  PORT_LAUNCH(kerCheckConstraintEdges, gridFor(_constraints.size(), kThreads), kThreads)
  (_constraints.toKernel(), _tris.data(), _opps.data(), _pointTri.data(), _counters.ptr());
  CudaCheckError();
  if (_counters[0] != 0)
    throw std::runtime_error("constraintVec: constraint recovery failed (constraints intersect?)");
}

void GpuDelaunay::copyResult() {
  timerOpen(1);
  PORT_LAUNCH(kerMarkInfinityTri, gridFor(_tris.size(), kThreads), kThreads)(_tris.toKernel(), _triState.data(),
                                                                             _opps.data(), _infinityIdx);
  CudaCheckError();
  compactResult();
  PORT_LAUNCH(kerUpdateVertIdx, gridFor(_tris.size(), kThreads), kThreads)(_tris.toKernel(), _triState.data(),
                                                                           _inputIndex.data());
  CudaCheckError();
  _tris.copyToHost(_output->triangles);
  timerClose(1, _output->outputMs);
  std::cout << "# Triangles:     " << _tris.size() << std::endl;
}

void GpuDelaunay::compactResult() {
  const int triNum = static_cast<int>(_tris.size());
  DevVector<int> aliveScan = _pool.lend<int>(_triCapacity);
  scanAliveTris(_triState, aliveScan);
  const int newNum = aliveScan.read(triNum - 1);
  DevVector<int> freeSlots = _pool.lend<int>(_triCapacity);
  freeSlots.resize(triNum - newNum);
  PORT_LAUNCH(kerCollectFreeSlots, gridFor(newNum, kThreads), kThreads)(_triState.data(), aliveScan.data(),
                                                                        freeSlots.data(), newNum);
  CudaCheckError();
  PORT_LAUNCH(kerMakeCompactMap, gridFor(triNum - newNum, kThreads), kThreads)(_triState.toKernel(), aliveScan.data(),
                                                                               freeSlots.data(), newNum);
  CudaCheckError();
  PORT_LAUNCH(kerCompactTris, gridFor(triNum - newNum, kThreads), kThreads)(_triState.toKernel(), aliveScan.data(),
                                                                            _tris.data(), _opps.data(), newNum);
  CudaCheckError();
  _triState.resize(newNum);
  _tris.resize(newNum);
  _opps.resize(newNum);
  _pool.release(freeSlots);
  _pool.release(aliveScan);
}

void GpuDelaunay::releaseWork() {
  releaseScratch();
  _pool.free();
  _points.free();
  _constraints.free();
  _tris.free();
  _opps.free();
  _triState.free();
  _inputIndex.free();
  _pointTri.free();
  _counters.free();
  _consWork.free();
  _predContext.cleanup();
  _flipBatchStart.clear();
  _workReleased = true;
}
