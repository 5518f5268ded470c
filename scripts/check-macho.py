#!/usr/bin/env python3
"""Checks cross-built macOS executables as far as a Linux machine can:
   scripts/check-macho.py ARCH[,ARCH...] FILE...
Each FILE must be a Mach-O executable (thin, or universal with exactly the
ARCHs given: x86_64, arm64) whose every slice names the macOS platform,
links only libraries of the system (/usr/lib), and, for arm64, carries a
code signature whose page hashes match the file: Apple silicon refuses to
start an executable without a valid one, and this is what it checks first.
Prints one line per slice; exit status 1 at the first fault."""
import hashlib
import struct
import sys

CPU = {0x01000007: "x86_64", 0x0100000C: "arm64"}
MH_MAGIC_64 = 0xFEEDFACF
FAT_MAGIC = 0xCAFEBABE
MH_EXECUTE = 2
LC_LOAD_DYLIB, LC_CODE_SIGNATURE, LC_BUILD_VERSION = 0xC, 0x1D, 0x32
PLATFORM_MACOS = 1
CSMAGIC_EMBEDDED_SIGNATURE, CSMAGIC_CODEDIRECTORY = 0xFADE0CC0, 0xFADE0C02
CS_HASHTYPE_SHA256 = 2


class Fault(Exception):
    pass


def version(v):
    return f"{v >> 16}.{(v >> 8) & 0xFF}"


def check_signature(image, dataoff, datasize):
    blob = image[dataoff:dataoff + datasize]
    magic, _, count = struct.unpack_from(">III", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        raise Fault("code signature: not an embedded signature")
    for i in range(count):
        slot, offset = struct.unpack_from(">II", blob, 12 + 8 * i)
        if slot != 0:  # the code directory
            continue
        (magic, _, _, _, hash_offset, _, _, n_code, code_limit, hash_size, hash_type, _,
         page_shift) = struct.unpack_from(">IIIIIIIIIBBBB", blob, offset)
        if magic != CSMAGIC_CODEDIRECTORY:
            raise Fault("code signature: no code directory")
        if hash_type != CS_HASHTYPE_SHA256:
            raise Fault(f"code signature: hash type {hash_type}, not SHA-256")
        page = 1 << page_shift
        if code_limit != dataoff or n_code != (code_limit + page - 1) // page:
            raise Fault("code signature: does not cover the file up to the signature")
        for n in range(n_code):
            digest = hashlib.sha256(image[n * page:min((n + 1) * page, code_limit)]).digest()
            at = offset + hash_offset + n * hash_size
            if digest[:hash_size] != blob[at:at + hash_size]:
                raise Fault(f"code signature: page {n} does not match")
        return f"signed, {n_code} pages checked"
    raise Fault("code signature: no code directory")


def check_slice(image):
    magic, cpu, _, filetype, ncmds = struct.unpack_from("<IiiII", image, 0)
    if magic != MH_MAGIC_64:
        raise Fault("not a 64-bit Mach-O image")
    arch = CPU.get(cpu & 0xFFFFFFFF)
    if not arch:
        raise Fault(f"unknown processor type {cpu:#x}")
    if filetype != MH_EXECUTE:
        raise Fault(f"{arch}: not an executable")
    minos, dylibs, signature = None, [], None
    at = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", image, at)
        if cmd == LC_BUILD_VERSION:
            platform, minos = struct.unpack_from("<II", image, at + 8)
            if platform != PLATFORM_MACOS:
                raise Fault(f"{arch}: built for platform {platform}, not macOS")
        elif cmd == LC_LOAD_DYLIB:
            name_offset, = struct.unpack_from("<I", image, at + 8)
            dylibs.append(image[at + name_offset:at + size].split(b"\0")[0].decode())
        elif cmd == LC_CODE_SIGNATURE:
            signature = struct.unpack_from("<II", image, at + 8)
        at += size
    if minos is None:
        raise Fault(f"{arch}: no macOS version")
    foreign = [d for d in dylibs if not d.startswith("/usr/lib/")]
    if foreign:
        raise Fault(f"{arch}: links libraries outside the system: {', '.join(foreign)}")
    if signature:
        signed = check_signature(image, *signature)
    elif arch == "arm64":
        raise Fault("arm64: no code signature (Apple silicon would not start it)")
    else:
        signed = "unsigned"
    return arch, f"{arch}, macOS {version(minos)} or later, links {', '.join(dylibs)}; {signed}"


def slices(data):
    if struct.unpack_from(">I", data, 0)[0] != FAT_MAGIC:
        return [data]
    count, = struct.unpack_from(">I", data, 4)
    out = []
    for i in range(count):
        _, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * i)
        out.append(data[offset:offset + size])
    return out


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    wanted = sorted(argv[1].split(","))
    for path in argv[2:]:
        try:
            with open(path, "rb") as f:
                data = f.read()
            found = []
            for image in slices(data):
                arch, line = check_slice(image)
                found.append(arch)
                print(f"   {path}: {line}")
            if sorted(found) != wanted:
                raise Fault(f"holds {', '.join(found)}, expected {', '.join(wanted)}")
        except (Fault, struct.error, OSError) as e:
            print(f"{path}: {e}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
