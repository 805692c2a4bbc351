// The warp-level m16n8k32 matrix multiply-accumulate with signed 8-bit inputs. `mma_m16n8k32`:
// each lane loads its own registers exactly as given (4 A words, 2 B words, 4 accumulators) and
// stores its D registers, so the tests place every element by the documented layout.
// `ldmatrix_mma_s8`: A row-major [16][32] and B as [8 (n)][32 (k)] rows, loaded with ldmatrix.x4 and
// ldmatrix.x2 and multiplied with no register shuffling.
#include "emulator/selftest/selftest_common.h"

#include "device/ldmatrix.h"
#include "device/mma_s8.h"

namespace kestrune::emu::selftest {

namespace {

__global__ void mma_s8_kernel(int split, const unsigned* a, const unsigned* b, std::int32_t* d) {
  const int lane = static_cast<int>(threadIdx.x);
  device::MmaS8FragA fa;
  device::MmaS8FragB fb;
  device::MmaS32Acc acc;
  for (int i = 0; i < 4; ++i) fa.r[i] = a[lane * 4 + i];
  for (int i = 0; i < 2; ++i) fb.r[i] = b[lane * 2 + i];
  for (int i = 0; i < 4; ++i) acc.c[i] = d[lane * 4 + i];
  if (split && (lane & 1))
    device::mma_m16n8k32(acc, fa, fb);  // site: mma_s8_odd
  else
    device::mma_m16n8k32(acc, fa, fb);  // site: mma_s8
  for (int i = 0; i < 4; ++i) d[lane * 4 + i] = acc.c[i];
}

__global__ void ldmatrix_mma_s8_kernel(const uint4* a, const uint4* b, std::int32_t* d) {
  __shared__ uint4 a_tile[32];  // 16 rows x 32 bytes: two 16-byte halves per row
  __shared__ uint4 b_tile[16];  // 8 rows (n) x 32 bytes (k)
  const int lane = static_cast<int>(threadIdx.x);
  a_tile[lane] = a[lane];
  if (lane < 16) b_tile[lane] = b[lane];
  __syncthreads();
  const int quarter = device::ldmatrix_source_matrix(lane);
  device::MmaS8FragA fa;
  device::ldmatrix(fa.r, &a_tile[((quarter & 1) * 8 + device::ldmatrix_source_row(lane)) * 2 + (quarter >> 1)]);
  device::MmaS8FragB fb;
  device::ldmatrix(fb.r, &b_tile[device::ldmatrix_source_row(lane) * 2 + ((lane >> 3) & 1)]);
  device::MmaS32Acc acc{};
  device::mma_m16n8k32(acc, fa, fb);
  for (int i = 0; i < 4; ++i) d[lane * 4 + i] = acc.c[i];
}

}  // namespace

void register_mma_s8(py::module_& s) {
  s.def("mma_m16n8k32", [](std::uint64_t a, std::uint64_t b, std::uint64_t d, unsigned threads, bool split,
                           std::uint64_t stream) {
    device::launch(mma_s8_kernel, dim3(1), dim3(threads), 0, stream_of(stream), split ? 1 : 0, dev<const unsigned>(a),
                   dev<const unsigned>(b), dev<std::int32_t>(d));
    cuda_check_launch("mma_m16n8k32 kernel launch");
  }, py::arg("a"), py::arg("b"), py::arg("d"), py::arg("threads") = 32, py::arg("split") = false,
     py::arg("stream") = 0,
     "D += A B on one warp (s8 inputs, s32 accumulators): a uint32 [threads, 4], b uint32 [threads, 2], d int32 "
     "[threads, 4], per lane.");

  s.def("ldmatrix_mma_s8", [](std::uint64_t a, std::uint64_t b, std::uint64_t d, std::uint64_t stream) {
    device::launch(ldmatrix_mma_s8_kernel, dim3(1), dim3(32), 0, stream_of(stream), dev<const uint4>(a),
                   dev<const uint4>(b), dev<std::int32_t>(d));
    cuda_check_launch("ldmatrix_mma_s8 kernel launch");
  }, py::arg("a"), py::arg("b"), py::arg("d"), py::arg("stream") = 0,
     "D = A B^T: a int8 row-major [16, 32], b int8 [8 (n), 32 (k)], d int32 [32 lanes, 4].");
}

}  // namespace kestrune::emu::selftest
