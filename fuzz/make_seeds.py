# Writes the seeds of a fuzzer: each line of the seed list, its escapes
# resolved, becomes one file of the seed folder.
#   make_seeds.py <seed list> <seed folder>
import hashlib
import os
import sys

seed_list, folder = sys.argv[1], sys.argv[2]
os.makedirs(folder, exist_ok=True)
with open(seed_list, encoding="utf-8") as f:
    for line in f:
        line = line.rstrip("\n")
        if not line:
            continue
        data = line.encode("latin-1", "backslashreplace").decode("unicode_escape").encode("latin-1")
        with open(os.path.join(folder, hashlib.md5(data).hexdigest()), "wb") as out:
            out.write(data)
