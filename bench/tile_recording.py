#!/usr/bin/python3
"""Tiles a recording made by ../shared/peers/simulate.py and to_brainvision.py K times into one
long BrainVision recording (events shifted, truth kept), for memory and time measurements on
recordings too large to simulate in memory. The noise repeats with the data, so kernel errors are
those of the original length.

usage: tile_recording.py SRC_DIR DST_DIR K   ->  DST_DIR/recording.vhdr, .eeg, events.tsv, info.json
"""
import csv, json, os, shutil, sys
src, dst, k = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.makedirs(dst, exist_ok=True)
info = json.load(open(os.path.join(src, "info.json")))
n = info["n_samples"]; rate = info["rate"]
with open(os.path.join(dst, "recording.eeg"), "wb") as out:
    for i in range(k):
        with open(os.path.join(src, "data.f32"), "rb") as f:
            shutil.copyfileobj(f, out, 64 << 20)
hdr = open(os.path.join(src, "recording.vhdr"), newline="").read()
open(os.path.join(dst, "recording.vhdr"), "w", newline="").write(hdr.replace("MarkerFile=recording.vmrk\r\n", ""))
rows = list(csv.DictReader(open(os.path.join(src, "events.tsv")), delimiter="\t"))
with open(os.path.join(dst, "events.tsv"), "w") as f:
    f.write("onset\tduration\ttrial_type\tsample\n")
    for i in range(k):
        for r in rows:
            s = int(r["sample"]) + i * n
            f.write(f"{s / rate:.6f}\t0\t{r['trial_type']}\t{s}\n")
info["n_samples"] = n * k
json.dump(info, open(os.path.join(dst, "info.json"), "w"))
shutil.copy(os.path.join(src, "truth.f32"), os.path.join(dst, "truth.f32"))
print(dst)
