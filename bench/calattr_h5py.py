"""The same annotation written with h5py, the way a user would script it."""
import sys

import h5py


def annotate(path, layout):
    with h5py.File(path, "r+") as f:
        coeff = f.attrs["VIR_Cal_Coeff"]
        for name, first, bands in layout:
            attrs = f[name].attrs
            for k in range(3):
                start = 3 * first + k
                attrs.create(f"k{k}", coeff[start:start + 3 * bands:3], dtype=coeff.dtype)


if len(sys.argv) != 3:
    sys.exit("Usage: calattr_h5py.py GRANULE_250M GRANULE_1000M")
annotate(sys.argv[1], [(f"EV_250_RefSB_b{r + 1}", r, 1) for r in range(4)])
annotate(sys.argv[2], [("EV_250_Aggr.1KM_RefSB", 0, 4), ("EV_1KM_RefSB", 4, 15)])
