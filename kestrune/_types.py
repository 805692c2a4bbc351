"""Type aliases of the stubs: an array is numpy, or a device array exposing
``__cuda_array_interface__`` or DLPack (torch, CuPy, Numba, ...)."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

ArrayLike: TypeAlias = Any  # numpy.ndarray or any CUDA array object; checked at run time
IntSequence: TypeAlias = Sequence[int] | npt.NDArray[np.integer]
StreamLike: TypeAlias = int | Any  # an int handle, or an object with `cuda_stream` (torch, CuPy)
