#!/usr/bin/env python3
"""Checks that Linux executables run on every system with glibc GLIBC or later:
   scripts/check-elf.py GLIBC FILE...        (GLIBC e.g. 2.17)
Each FILE must be a 64-bit x86_64 position-independent ELF executable,
dynamically linked through the standard loader
(/lib64/ld-linux-x86-64.so.2), whose every needed library is one of glibc's
own (libc, libm, libpthread, libdl, librt) and whose every versioned symbol
it takes from them is of glibc GLIBC or older: no GLIBC_ version above it,
no C++ runtime (libstdc++: GLIBCXX_, CXXABI_) and no libgcc_s (GCC_), which
must be linked in. Reads the file itself (no binutils needed). Prints one line per file: the highest GLIBC_
version and the needed libraries; exit status 1 at the first fault."""
import struct
import sys

LOADER = "/lib64/ld-linux-x86-64.so.2"
GLIBC_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
                   "ld-linux-x86-64.so.2"}
EM_X86_64 = 62
ET_DYN = 3
PT_INTERP, PT_DYNAMIC = 3, 2
SHT_DYNSYM, SHT_GNU_VERNEED = 11, 0x6FFFFFFE
DT_NEEDED = 1


class Fault(Exception):
    pass


def parse_version(text):
    try:
        return tuple(int(p) for p in text.split("."))
    except ValueError:
        raise Fault(f"bad version {text!r}")


def cstring(data, at):
    end = data.index(b"\0", at)
    return data[at:end].decode("ascii", "replace")


def check(path, limit):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF":
        raise Fault("not an ELF file")
    if data[4] != 2 or data[5] != 1:
        raise Fault("not a 64-bit little-endian ELF file")
    (e_type, e_machine, _, _, e_phoff, e_shoff, _, _, e_phentsize, e_phnum, e_shentsize, e_shnum,
     _) = struct.unpack_from("<HHIQQQIHHHHHH", data, 16)
    if e_machine != EM_X86_64:
        raise Fault(f"machine {e_machine}, not x86_64")
    if e_type != ET_DYN:
        raise Fault("not a position-independent executable")

    interp = None
    dynamic = None
    for i in range(e_phnum):
        p_type, _, p_offset, _, _, p_filesz, _, _ = struct.unpack_from("<IIQQQQQQ", data, e_phoff + i * e_phentsize)
        if p_type == PT_INTERP:
            interp = data[p_offset:p_offset + p_filesz].rstrip(b"\0").decode()
        elif p_type == PT_DYNAMIC:
            dynamic = (p_offset, p_filesz)
    if interp != LOADER:
        raise Fault(f"program loader {interp!r}, not {LOADER}")
    if dynamic is None:
        raise Fault("no dynamic section")

    sections = [struct.unpack_from("<IIQQQQIIQQ", data, e_shoff + i * e_shentsize) for i in range(e_shnum)]

    def section_data(index):
        s = sections[index]
        return data[s[4]:s[4] + s[5]]

    # The needed libraries, named in the dynamic section's string table.
    entries = []
    off, size = dynamic
    for at in range(off, off + size, 16):
        tag, val = struct.unpack_from("<qQ", data, at)
        if tag == 0:
            break
        entries.append((tag, val))
    dynsym = next((i for i, s in enumerate(sections) if s[1] == SHT_DYNSYM), None)
    if dynsym is None:
        raise Fault("no dynamic symbol table")
    strtab = section_data(sections[dynsym][6])  # its sh_link: the dynamic string table
    needed = [cstring(strtab, v) for t, v in entries if t == DT_NEEDED]
    foreign = [n for n in needed if n not in GLIBC_LIBRARIES]
    if foreign:
        raise Fault("needs libraries outside glibc: " + ", ".join(foreign))

    # The versions it needs of each library (the version-needed section).
    versions = []
    verneed = next((i for i, s in enumerate(sections) if s[1] == SHT_GNU_VERNEED), None)
    if verneed is not None:
        vn = section_data(verneed)
        vstr = section_data(sections[verneed][6])
        at = 0
        while True:
            _, cnt, file_off, aux, nxt = struct.unpack_from("<HHIII", vn, at)
            library = cstring(vstr, file_off)
            a = at + aux
            for _ in range(cnt):
                _, _, _, name_off, anext = struct.unpack_from("<IHHII", vn, a)
                versions.append((library, cstring(vstr, name_off)))
                a += anext
            if nxt == 0:
                break
            at += nxt
    highest = (0,)
    for library, name in versions:
        if name.startswith("GLIBC_") and name != "GLIBC_PRIVATE":
            v = parse_version(name[len("GLIBC_"):])
            if v > limit:
                raise Fault(f"needs {name} (from {library}), newer than glibc "
                            + ".".join(map(str, limit)))
            highest = max(highest, v)
        else:
            raise Fault(f"needs version {name} of {library}")
    return "GLIBC_" + ".".join(map(str, highest)), needed


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    limit = parse_version(sys.argv[1])
    status = 0
    for path in sys.argv[2:]:
        try:
            highest, needed = check(path, limit)
            print(f"   {path}: x86_64 PIE, highest {highest}, needs {' '.join(needed)}")
        except (Fault, OSError, struct.error, ValueError) as e:
            print(f"{path}: {e}", file=sys.stderr)
            status = 1
            break
    sys.exit(status)


if __name__ == "__main__":
    main()
