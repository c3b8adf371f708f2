"""Copies of a whole plug-in library changed the way a user's mistake
changes one: built for another processor, class or byte order, linked as a
program, or against newer library versions than this machine has; and cut
short or with headers pointing past its end. Libraries of either class
(64-bit, or 32-bit as on armhf), little-endian."""
import struct

DT_STRTAB, DT_VERNEED = 5, 0x6ffffffe
PT_LOAD, PT_DYNAMIC = 1, 2
EM_X86_64, EM_AARCH64 = 62, 183


class Elf:
    def __init__(self, data):
        self.data = bytes(data)
        self.is64 = data[4] == 2
        # Where the class's fields lie: the header's program and section
        # header offsets, a program header's fields, a dynamic entry.
        if self.is64:
            self.ehsize, self.word, self.phoff_at, self.shoff_at, counts = 64, "<Q", 0x20, 0x28, 0x36
            phdr, self.p_offset_at, dyn_entry = "<IIQQQQ", 8, "<qQ"
        else:
            self.ehsize, self.word, self.phoff_at, self.shoff_at, counts = 52, "<I", 0x1c, 0x20, 0x2a
            phdr, self.p_offset_at, dyn_entry = "<IIIIII", 4, "<iI"
        self.phoff = struct.unpack_from(self.word, data, self.phoff_at)[0]
        self.shoff = struct.unpack_from(self.word, data, self.shoff_at)[0]
        self.phentsize, self.phnum = struct.unpack_from("<HH", data, counts)
        self.ph = []  # (type, offset, vaddr, filesz)
        for i in range(self.phnum):
            f = struct.unpack_from(phdr, data, self.phoff + i * self.phentsize)
            self.ph.append((f[0], f[2], f[3], f[5]) if self.is64 else (f[0], f[1], f[2], f[4]))
        dyn = next(p for p in self.ph if p[0] == PT_DYNAMIC)
        size = struct.calcsize(dyn_entry)
        self.dyn = {}
        for k in range(dyn[3] // size):
            tag, val = struct.unpack_from(dyn_entry, data, dyn[1] + size * k)
            if tag == 0:
                break
            self.dyn.setdefault(tag, val)

    def offset_of(self, vaddr):
        for p in self.ph:
            if p[0] == PT_LOAD and p[2] <= vaddr < p[2] + p[3]:
                return vaddr - p[2] + p[1]
        raise KeyError(hex(vaddr))

    def patched(self, offset, fmt, value):
        b = bytearray(self.data)
        struct.pack_into(fmt, b, offset, value)
        return bytes(b)

    def first_version_needed(self):
        """File offset and text of the first library version it needs."""
        verneed = self.offset_of(self.dyn[DT_VERNEED])
        aux = verneed + struct.unpack_from("<I", self.data, verneed + 8)[0]
        at = self.offset_of(self.dyn[DT_STRTAB]) + struct.unpack_from("<I", self.data, aux + 8)[0]
        return at, self.data[at:self.data.index(b"\0", at)]


def mistaken_libraries(data):
    """name -> (bytes of a copy of the library `data` with that mistake,
    what the refusal says)."""
    e = Elf(data)
    at, version = e.first_version_needed()
    # The same length, every digit a 9: a version no library here has.
    newer = bytes(b"9"[0] if chr(c).isdigit() else c for c in version)
    b = bytearray(data)
    b[at:at + len(newer)] = newer
    machine = struct.unpack_from("<H", data, 0x12)[0]
    other = EM_X86_64 if machine == EM_AARCH64 else EM_AARCH64
    return {
        "built for the other word size": (e.patched(4, "<B", 1 if e.is64 else 2),
                                          "wrong ELF class: ELFCLASS%d" % (32 if e.is64 else 64)),
        "built big-endian": (e.patched(5, "<B", 2), "ELF file data encoding not little-endian"),
        "built for another processor": (e.patched(0x12, "<H", other), "built for another processor"),
        "linked as a program": (e.patched(0x10, "<H", 2), "cannot dynamically load executable"),
        "built against newer libraries": (bytes(b), "version `%s' not found" % newer.decode()),
    }


def cut_libraries(data):
    """Damaged copies of a library: cut at the places the loader relies on,
    and headers that point past the end of the file."""
    e = Elf(data)
    loads = [(i, p[1], p[3]) for i, p in enumerate(e.ph) if p[0] == PT_LOAD]
    last = loads[-1]
    return {
        "empty": b"",
        "ELF header only": data[:e.ehsize],
        "program headers only": data[:e.phoff + e.phnum * e.phentsize],
        "inside the last segment": data[:last[1] + last[2] // 2],
        "half": data[:len(data) // 2],
        "without the section headers": data[:e.shoff],
        "last byte cut": data[:-1],
        "segment beyond the end": e.patched(e.phoff + last[0] * e.phentsize + e.p_offset_at, e.word,
                                            len(data) + 65536),
        "program headers beyond the end": e.patched(e.phoff_at, e.word, len(data)),
        "section headers beyond the end": e.patched(e.shoff_at, e.word, len(data) - 8),
    }
