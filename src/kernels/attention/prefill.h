// Prefill attention: every query row of a prompt attends over the keys and values of the same
// sequence, optionally causally (row i sees keys 0 .. i). q and out are [batch, hq, seq, dim], k and
// v [batch, hkv, seq, dim]; query head h reads kv head h / (hq / hkv).
//
// The tiled kernel (every element type, dim <= 512) agrees with the host reference up to float
// reassociation and the fast base-2 exponential. The flash tensor-core kernel (fp16 and bf16 at dim
// 32, 64, 80, 96, 128 and 256, every array 16-byte aligned) also rounds the probabilities to the
// 16-bit type before weighting the values, so its error grows with the type's precision: about one
// 16-bit rounding step of the weighted values. Addresses must be aligned to four elements (16 bytes
// for float, 8 for the 16-bit types; 8-byte aligned 16-bit arrays take the tiled kernel).
#pragma once

#include <cuda_runtime_api.h>

namespace kestrune {

// The launcher's checks, in its order (shapes, then the grid); 16-bit types may take the
// tensor-core tiles.
void check_attention_prefill(bool sixteen_bit, int batch, int hq, int hkv, int seq, int dim);

template <class T>
void launch_attention_prefill(const T* q, const T* k, const T* v, T* out, int batch, int hq, int hkv, int seq,
                              int dim, bool causal, cudaStream_t stream);

}  // namespace kestrune
