// ldmatrix on one warp. `image` (up to 64 rows of 16 bytes) is copied into shared memory; lane l
// supplies the address of row rows[l] (plus `skew` bytes, to show the alignment fault) and stores
// its `count` registers. `ldmatrix_mma` loads a row-major 16 x 16 A tile with ldmatrix.x4 and a
// row-major [k][n] 16 x 8 B tile with ldmatrix.x2.trans, then multiplies them with m16n8k16: the
// loads feed the MMA without any register shuffling.
#include "emulator/selftest/selftest_common.h"

#include "device/ldmatrix.h"
#include "device/mma_f16.h"

namespace kestrune::emu::selftest {

namespace {

constexpr int kImageRows = 64;

template <int Count, bool Transposed>
__global__ void ldmatrix_kernel(const uint4* image, const int* rows, int skew, unsigned* out) {
  __shared__ uint4 tile[kImageRows];
  const int lane = static_cast<int>(threadIdx.x);
  tile[lane] = image[lane];
  tile[lane + 32] = image[lane + 32];
  __syncthreads();
  std::uint32_t r[Count];
  const void* row = reinterpret_cast<const unsigned char*>(&tile[rows[lane]]) + skew;
  if constexpr (Transposed)
    device::ldmatrix_trans(r, row);
  else
    device::ldmatrix(r, row);
  for (int i = 0; i < Count; ++i) out[lane * Count + i] = r[i];
}

template <class T>
__global__ void ldmatrix_mma_kernel(const uint4* a, const uint4* b, float* d) {
  __shared__ uint4 a_tile[32];  // 16 rows x 16 elements: two 16-byte halves per row
  __shared__ uint4 b_tile[16];  // 16 rows (k) x 8 elements (n)
  const int lane = static_cast<int>(threadIdx.x);
  a_tile[lane] = a[lane];
  if (lane < 16) b_tile[lane] = b[lane];
  __syncthreads();
  // Quarters in A-register order: top-left, bottom-left, top-right, bottom-right.
  const int quarter = device::ldmatrix_source_matrix(lane);
  const int a_row = (quarter & 1) * 8 + device::ldmatrix_source_row(lane);
  device::MmaFragA fa;
  device::ldmatrix(fa.r, &a_tile[a_row * 2 + (quarter >> 1)]);
  device::MmaFragB fb;
  device::ldmatrix_trans(fb.r, &b_tile[lane & 15]);
  device::MmaAcc acc{};
  device::mma_m16n8k16<T>(acc, fa, fb);
  for (int i = 0; i < 4; ++i) d[lane * 4 + i] = acc.c[i];
}

template <int Count>
auto pick(bool transposed) {
  return transposed ? ldmatrix_kernel<Count, true> : ldmatrix_kernel<Count, false>;
}

}  // namespace

void register_ldmatrix(py::module_& s) {
  s.def("ldmatrix", [](int count, bool transposed, std::uint64_t image, std::uint64_t rows, int skew,
                       std::uint64_t out, bool check, std::uint64_t stream) {
    if (count != 1 && count != 2 && count != 4) throw py::value_error("count must be 1, 2 or 4");
    auto kernel = count == 1 ? pick<1>(transposed) : count == 2 ? pick<2>(transposed) : pick<4>(transposed);
    device::launch(kernel, dim3(1), dim3(32), 0, stream_of(stream), dev<const uint4>(image), dev<const int>(rows),
                   skew, dev<unsigned>(out));
    finish_launch("ldmatrix", check);
  }, py::arg("count"), py::arg("transposed"), py::arg("image"), py::arg("rows"), py::arg("skew"), py::arg("out"),
     py::arg("check") = true, py::arg("stream") = 0,
     "image: 64 rows of 16 bytes; rows: int32 [32], the row each lane addresses; out: uint32 [32, count].");

  s.def("ldmatrix_mma", [](const std::string& input, std::uint64_t a, std::uint64_t b, std::uint64_t d,
                           std::uint64_t stream) {
    if (input != "f16" && input != "bf16") throw py::value_error("input must be f16 or bf16");
    auto kernel = input == "f16" ? ldmatrix_mma_kernel<__half> : ldmatrix_mma_kernel<__nv_bfloat16>;
    device::launch(kernel, dim3(1), dim3(32), 0, stream_of(stream), dev<const uint4>(a), dev<const uint4>(b),
                   dev<float>(d));
    cuda_check_launch("ldmatrix_mma kernel launch");
  }, py::arg("input"), py::arg("a"), py::arg("b"), py::arg("d"), py::arg("stream") = 0,
     "D = A B: a 16-bit row-major [16, 16], b row-major [16 (k), 8 (n)], d float32 [32 lanes, 4].");
}

}  // namespace kestrune::emu::selftest
