"""Lists the reads a program made in granules, from an strace log, with where each one goes.

    reads.py STRACE_LOG GRANULE=ORIGINAL...

GRANULE is the path the program was given, ORIGINAL an untouched copy of it, from which the
places are taken: B-tree, local heap and symbol-table nodes by their signatures; the
superblock, the root group's heap data and every chunk of every object header by h5ls and
h5debug; and the last bytes of the file. Prints one tab-separated line per read (granule, offset, bytes, where), then on the last
line the number of distinct 4 KiB pages of the granules that the reads touched.
"""
import os
import re
import subprocess
import sys

CALL = re.compile(r'^(?:\d+\s+)?p?readv?\d*\(\d+<(?P<path>[^>]*)>, .*, (?P<len>\d+), (?P<off>\d+)\) = (?P<ret>-?\d+)')
SIGNATURES = {b"\x89HDF": "superblock", b"TREE": "group B-tree node", b"HEAP": "group local heap",
              b"SNOD": "symbol table node"}


def h5debug(path, *addresses):
    return subprocess.run(["h5debug", path, *map(str, addresses)], capture_output=True,
                          text=True).stdout


def number(text, label):
    match = re.search(re.escape(label) + r":?\s+(\d+)", text)
    return int(match.group(1)) if match else None


def places_in(path):
    """[(start, end, description)] for the superblock, the root group's local heap data and
    every chunk of the root group's and every object's header."""
    superblock = h5debug(path)
    root = number(superblock, "Object header address")
    heap = h5debug(path, number(superblock, "Heap address"))
    heap_data = number(heap, "Address of heap data")
    places = [(0, root, "superblock"),
              (heap_data, heap_data + number(heap, "Data bytes allocated for heap"),
               "group local heap data")]
    listing = subprocess.run(["h5ls", "-r", "-v", path], capture_output=True, text=True).stdout
    objects = [(root, "/")]
    name = None
    for line in listing.splitlines():
        if line.startswith("/"):
            name = line.split()[0]
        match = re.search(r"Location:\s+\d+:(\d+)", line)
        if match and name and name != "/":
            objects.append((int(match.group(1)), name))
    for address, name in objects:
        for chunk, start, size in re.findall(
                r"Chunk (\d+)\.\.\.\s+Address:\s+(\d+)\s+Size in bytes:\s+(\d+)", h5debug(path, address)):
            # The first chunk's size leaves out the header's 16-byte prefix.
            places.append((int(start), int(start) + int(size) + (16 if chunk == "0" else 0),
                           f"object header of {name} (chunk {chunk})"))
    return places


def main():
    log = sys.argv[1]
    originals = dict(arg.split("=", 1) for arg in sys.argv[2:])
    places = {path: places_in(original) for path, original in originals.items()}
    seen = set()
    pages = set()
    with open(log) as trace:
        for line in trace:
            match = CALL.match(line)
            if not match or match.group("path") not in originals:
                continue
            path = match.group("path")
            offset, length = int(match.group("off")), int(match.group("len"))
            original = originals[path]
            with open(original, "rb") as granule:
                granule.seek(offset)
                head = granule.read(4)
            where = next((name for sig, name in SIGNATURES.items() if head == sig), None)
            if where is None and offset + length >= os.path.getsize(original):
                where = "the end of the file (commit record footer)"
            if where is None:
                where = next((name for start, end, name in places[path] if start <= offset < end),
                             None) or next((name for start, end, name in places[path]
                                            if offset <= start < offset + length), "other")
            if (path, offset, length) in seen:
                where += ", again"
            seen.add((path, offset, length))
            for page in range(offset // 4096, (offset + max(length, 1) - 1) // 4096 + 1):
                pages.add((path, page))
            print(f"{os.path.basename(path)}\t{offset}\t{length}\t{where}")
    print(len(pages))


if __name__ == "__main__":
    main()
