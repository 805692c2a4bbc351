// `_kestrune._testing.DeviceArray`: emulated device memory that presents itself the way torch and
// CuPy arrays do — through `__cuda_array_interface__` (version 3) and DLPack — so the `kestrune`
// package is tested on the emulated device exactly as it runs with those libraries on a GPU.
//
// A DeviceArray owns (a share of) one cudaMalloc allocation; `strided` makes views of it with any
// byte strides and offset, for the layout checks. bfloat16 has no array-interface type string, so,
// as torch does, a bfloat16 array raises TypeError from `__cuda_array_interface__` and is
// reachable through DLPack only.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/registry.h"

namespace kestrune {

namespace py = pybind11;

namespace {

// The DLPack ABI (unversioned `DLManagedTensor`, capsule name "dltensor"), written down here so
// the build needs no DLPack header.
struct DLDevice {
  std::int32_t device_type;
  std::int32_t device_id;
};
struct DLDataType {
  std::uint8_t code;
  std::uint8_t bits;
  std::uint16_t lanes;
};
struct DLTensor {
  void* data;
  DLDevice device;
  std::int32_t ndim;
  DLDataType dtype;
  std::int64_t* shape;
  std::int64_t* strides;
  std::uint64_t byte_offset;
};
struct DLManagedTensor {
  DLTensor dl_tensor;
  void* manager_ctx;
  void (*deleter)(DLManagedTensor*);
};
constexpr std::int32_t kDLCUDA = 2;
enum DLTypeCode : std::uint8_t { kDLInt = 0, kDLUInt = 1, kDLFloat = 2, kDLBfloat = 4 };

struct ElementType {
  const char* name;
  const char* typestr;  // nullptr: no array-interface type string (bfloat16)
  DLTypeCode code;
  std::uint8_t bits;
  const char* host_dtype;  // numpy dtype of to_host() / from_host() (bfloat16: its uint16 bits)
};

constexpr ElementType kElementTypes[] = {
    {"float32", "<f4", kDLFloat, 32, "float32"}, {"float16", "<f2", kDLFloat, 16, "float16"},
    {"bfloat16", nullptr, kDLBfloat, 16, "uint16"}, {"int8", "|i1", kDLInt, 8, "int8"},
    {"uint8", "|u1", kDLUInt, 8, "uint8"},       {"int32", "<i4", kDLInt, 32, "int32"},
    {"int64", "<i8", kDLInt, 64, "int64"},
};

const ElementType& element_type(const std::string& name) {
  for (const ElementType& t : kElementTypes)
    if (name == t.name) return t;
  throw py::value_error("unknown element type '" + name + "'");
}

void check(cudaError_t err, const char* what) {
  if (err != cudaSuccess) {
    (void)cudaGetLastError();
    throw std::runtime_error(std::string(what) + ": " + cudaGetErrorString(err));
  }
}

struct Allocation {
  void* ptr = nullptr;
  std::size_t nbytes = 0;
  explicit Allocation(std::size_t n) : nbytes(n) {
    check(cudaMalloc(&ptr, n == 0 ? 1 : n), "cudaMalloc");
    check(cudaMemset(ptr, 0, n == 0 ? 1 : n), "cudaMemset");
  }
  ~Allocation() { (void)cudaFree(ptr); }
  Allocation(const Allocation&) = delete;
  Allocation& operator=(const Allocation&) = delete;
};

// The protocols an array exposes (tests turn one off to reach the other path).
struct Interfaces {
  bool cuda_array_interface = true;
  bool dlpack = true;
};

class DeviceArray {
 public:
  DeviceArray(std::vector<std::int64_t> shape, const std::string& dtype, std::optional<std::int64_t> stream,
              int device, Interfaces interfaces)
      : type_(&element_type(dtype)), shape_(std::move(shape)), stream_(stream), device_(device),
        interfaces_(interfaces) {
    std::size_t count = 1;
    for (std::int64_t d : shape_) {
      if (d < 0) throw py::value_error("negative extent");
      if (d != 0 && count > (std::size_t{1} << 40) / static_cast<std::size_t>(d))
        throw py::value_error("array too large");
      count *= static_cast<std::size_t>(d);
    }
    alloc_ = std::make_shared<Allocation>(count * itemsize());
  }

  std::size_t itemsize() const { return type_->bits / 8; }
  std::uint64_t address() const {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(alloc_->ptr)) + offset_;
  }
  std::size_t count() const {
    std::size_t c = 1;
    for (std::int64_t d : shape_) c *= static_cast<std::size_t>(d);
    return c;
  }
  bool contiguous() const { return !strides_ || *strides_ == c_strides(); }
  std::vector<std::int64_t> c_strides() const {
    std::vector<std::int64_t> s(shape_.size());
    std::int64_t step = static_cast<std::int64_t>(itemsize());
    for (std::size_t i = shape_.size(); i-- > 0;) {
      s[i] = step;
      step *= shape_[i];
    }
    return s;
  }

  // A view of the same allocation with byte strides and a byte offset; it must lie inside it.
  DeviceArray strided(std::vector<std::int64_t> shape, std::vector<std::int64_t> strides, std::int64_t offset) const {
    if (shape.size() != strides.size()) throw py::value_error("shape and strides differ in length");
    if (offset < 0) throw py::value_error("negative offset");
    const std::int64_t base = static_cast<std::int64_t>(offset_) + offset;
    std::int64_t lo = base, hi = base + static_cast<std::int64_t>(itemsize());
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] < 0) throw py::value_error("negative extent");
      if (shape[i] == 0) {
        hi = lo;
        break;
      }
      const std::int64_t reach = (shape[i] - 1) * strides[i];
      (reach < 0 ? lo : hi) += reach;
    }
    if (lo < 0 || hi > static_cast<std::int64_t>(alloc_->nbytes))
      throw py::value_error("view reaches outside the allocation");
    DeviceArray v = *this;
    v.shape_ = std::move(shape);
    v.strides_ = std::move(strides);
    v.offset_ = offset_ + static_cast<std::size_t>(offset);
    return v;
  }

  void copy_from_host(const py::buffer& src) {
    if (!contiguous()) throw py::value_error("copy into a non-contiguous view");
    py::buffer_info info = src.request();
    const std::size_t bytes = static_cast<std::size_t>(info.size * info.itemsize);
    if (bytes != count() * itemsize())
      throw py::value_error("host array has " + std::to_string(bytes) + " bytes, the device array " +
                            std::to_string(count() * itemsize()));
    if (bytes)
      check(cudaMemcpy(reinterpret_cast<void*>(address()), info.ptr, bytes, cudaMemcpyHostToDevice), "cudaMemcpy");
  }

  py::array to_host() const {
    if (!contiguous()) throw py::value_error("read of a non-contiguous view");
    py::array out(py::dtype(type_->host_dtype), shape_);
    const std::size_t bytes = count() * itemsize();
    if (bytes)
      check(cudaMemcpy(out.mutable_data(), reinterpret_cast<const void*>(address()), bytes, cudaMemcpyDeviceToHost),
            "cudaMemcpy");
    return out;
  }

  py::dict cuda_array_interface() const {
    if (!interfaces_.cuda_array_interface) throw py::attribute_error("__cuda_array_interface__");
    if (type_->typestr == nullptr)
      throw py::type_error(std::string(type_->name) + " has no __cuda_array_interface__ type string; use DLPack");
    py::dict d;
    d["shape"] = py::tuple(py::cast(shape_));
    d["typestr"] = type_->typestr;
    d["data"] = py::make_tuple(address(), false);
    d["version"] = 3;
    d["strides"] = strides_ ? py::object(py::tuple(py::cast(*strides_))) : py::object(py::none());
    if (stream_) d["stream"] = *stream_;
    return d;
  }

  py::tuple dlpack_device() const {
    if (!interfaces_.dlpack) throw py::attribute_error("__dlpack_device__");
    return py::make_tuple(kDLCUDA, device_);
  }

  // Exports a DLManagedTensor sharing the allocation. `stream` is the consumer's stream; the
  // emulated device runs work at enqueue time, so nothing needs ordering — it is recorded for tests.
  py::capsule dlpack(py::object stream) {
    if (!interfaces_.dlpack) throw py::attribute_error("__dlpack__");
    last_dlpack_stream_ = stream;
    struct Context {
      std::shared_ptr<Allocation> alloc;
      std::vector<std::int64_t> shape, strides;
      DLManagedTensor managed;
    };
    auto* ctx = new Context{alloc_, shape_, {}, {}};
    if (strides_)
      for (std::int64_t s : *strides_) {
        if (s % static_cast<std::int64_t>(itemsize()) != 0) {
          delete ctx;
          throw py::buffer_error("strides are not whole elements");
        }
        ctx->strides.push_back(s / static_cast<std::int64_t>(itemsize()));
      }
    DLTensor& t = ctx->managed.dl_tensor;
    t.data = reinterpret_cast<void*>(address());
    t.device = {kDLCUDA, device_};
    t.ndim = static_cast<std::int32_t>(shape_.size());
    t.dtype = {type_->code, type_->bits, 1};
    t.shape = ctx->shape.data();
    t.strides = strides_ ? ctx->strides.data() : nullptr;
    t.byte_offset = 0;
    ctx->managed.manager_ctx = ctx;
    ctx->managed.deleter = [](DLManagedTensor* m) { delete static_cast<Context*>(m->manager_ctx); };
    // A capsule never consumed (still named "dltensor") frees its tensor; a consumer renames it.
    PyObject* capsule = PyCapsule_New(&ctx->managed, "dltensor", [](PyObject* c) {
      if (PyCapsule_IsValid(c, "dltensor")) {
        auto* m = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(c, "dltensor"));
        m->deleter(m);
      }
    });
    if (capsule == nullptr) {
      delete ctx;
      throw py::error_already_set();
    }
    return py::reinterpret_steal<py::capsule>(capsule);
  }

  const ElementType& type() const { return *type_; }
  const std::vector<std::int64_t>& shape() const { return shape_; }
  py::object strides() const { return strides_ ? py::object(py::tuple(py::cast(*strides_))) : py::object(py::none()); }
  std::optional<std::int64_t> stream() const { return stream_; }
  int device() const { return device_; }
  py::object last_dlpack_stream() const { return last_dlpack_stream_; }

 private:
  const ElementType* type_;
  std::vector<std::int64_t> shape_;
  std::optional<std::vector<std::int64_t>> strides_;
  std::size_t offset_ = 0;
  std::optional<std::int64_t> stream_;
  int device_ = 0;
  Interfaces interfaces_;
  std::shared_ptr<Allocation> alloc_;
  py::object last_dlpack_stream_ = py::none();
};

Interfaces interfaces_from(const std::vector<std::string>& names) {
  Interfaces i{false, false};
  for (const std::string& n : names) {
    if (n == "cuda_array_interface") i.cuda_array_interface = true;
    else if (n == "dlpack") i.dlpack = true;
    else throw py::value_error("unknown interface '" + n + "' (cuda_array_interface, dlpack)");
  }
  return i;
}

}  // namespace

void register_testing_arrays(py::module_& t) {
  py::class_<DeviceArray>(t, "DeviceArray",
                          "Emulated device memory exposing __cuda_array_interface__ (v3) and DLPack, as torch "
                          "and CuPy arrays do on a GPU. New arrays are zero-filled.")
      .def(py::init([](std::vector<std::int64_t> shape, const std::string& dtype, std::optional<std::int64_t> stream,
                       int device, const std::vector<std::string>& interfaces) {
             return DeviceArray(std::move(shape), dtype, stream, device, interfaces_from(interfaces));
           }),
           py::arg("shape"), py::arg("dtype") = "float32", py::kw_only(), py::arg("stream") = py::none(),
           py::arg("device") = 0,
           py::arg("interfaces") = std::vector<std::string>{"cuda_array_interface", "dlpack"})
      .def_static(
          "from_host",
          [](py::array host, std::optional<std::string> dtype, std::optional<std::int64_t> stream, int device,
             const std::vector<std::string>& interfaces) {
            const std::string name = dtype ? *dtype : std::string(py::str(host.dtype()));
            std::vector<std::int64_t> shape(host.shape(), host.shape() + host.ndim());
            DeviceArray a(std::move(shape), name, stream, device, interfaces_from(interfaces));
            if (static_cast<std::size_t>(host.itemsize()) != a.itemsize())
              throw py::value_error("host element size does not match " + name);
            a.copy_from_host(py::array::ensure(host, py::array::c_style));
            return a;
          },
          py::arg("host"), py::arg("dtype") = py::none(), py::kw_only(), py::arg("stream") = py::none(),
          py::arg("device") = 0,
          py::arg("interfaces") = std::vector<std::string>{"cuda_array_interface", "dlpack"},
          "A device copy of a host array (bfloat16: pass its uint16 bit patterns).")
      .def("copy_from_host", &DeviceArray::copy_from_host, py::arg("host"))
      .def("to_host", &DeviceArray::to_host, "A host copy (bfloat16 as its uint16 bit patterns).")
      .def("strided", &DeviceArray::strided, py::arg("shape"), py::arg("strides"), py::arg("offset") = 0,
           "A view of the same memory with byte strides and a byte offset.")
      .def_property_readonly("ptr", &DeviceArray::address)
      .def_property_readonly("shape", [](const DeviceArray& a) { return py::tuple(py::cast(a.shape())); })
      .def_property_readonly("strides", &DeviceArray::strides)
      .def_property_readonly("dtype", [](const DeviceArray& a) { return a.type().name; })
      .def_property_readonly("stream", &DeviceArray::stream)
      .def_property_readonly("device", &DeviceArray::device)
      .def_property_readonly("last_dlpack_stream", &DeviceArray::last_dlpack_stream,
                             "The stream the last __dlpack__ consumer passed.")
      .def_property_readonly("__cuda_array_interface__", &DeviceArray::cuda_array_interface)
      .def("__dlpack_device__", &DeviceArray::dlpack_device)
      .def("__dlpack__",
           [](DeviceArray& a, py::object stream, py::object, py::object, py::object) { return a.dlpack(stream); },
           py::kw_only(), py::arg("stream") = py::none(),
           py::arg("max_version") = py::none(), py::arg("dl_device") = py::none(), py::arg("copy") = py::none())
      .def("__repr__", [](const DeviceArray& a) {
        std::string s = "DeviceArray(shape=(";
        for (std::int64_t d : a.shape()) s += std::to_string(d) + ",";
        return s + "), dtype=" + a.type().name + ")";
      });
}

}  // namespace kestrune
