// Device drivers of eta, locally typical and tail-free sampling. They take device addresses and a
// stream, select the best candidates of the scaled row (1024 at first), apply the sampler's rule
// in a serial tail and widen the candidate set when the rule may reach past it; they synchronise
// the stream and return the token(s), so they are not capture-safe.
//
// For the same seed the device returns the token of the host reference unless a weight, a
// distance, a second difference or a running sum lies within rounding of the rule's threshold or
// the draw's (device exponential, statistics summed in another order). Arguments are checked
// again on their single-precision values, with the messages of the Python layer.
#pragma once

// The drivers are the rule samplers' entry points with RuleId::eta, typical and tail_free.
#include "kernels/sampling/drivers/rule_samplers.h"
