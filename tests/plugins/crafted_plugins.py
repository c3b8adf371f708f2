"""Copies of a whole plug-in library changed the way a user's mistake
changes one: built for another processor, class or byte order, linked as a
program, or against newer library versions than this machine has."""
import struct

DT_STRTAB, DT_VERNEED = 5, 0x6ffffffe
PT_LOAD, PT_DYNAMIC = 1, 2


class Elf:
    def __init__(self, data):
        self.data = bytes(data)
        self.phoff = struct.unpack_from("<Q", data, 0x20)[0]
        self.phentsize, self.phnum = struct.unpack_from("<HH", data, 0x36)
        self.ph = [struct.unpack_from("<IIQQQQQQ", data, self.phoff + i * self.phentsize) for i in range(self.phnum)]
        dyn = next(p for p in self.ph if p[0] == PT_DYNAMIC)
        self.dyn = {}
        for k in range(dyn[5] // 16):
            tag, val = struct.unpack_from("<qQ", data, dyn[2] + 16 * k)
            if tag == 0:
                break
            self.dyn.setdefault(tag, val)

    def offset_of(self, vaddr):
        for p in self.ph:
            if p[0] == PT_LOAD and p[3] <= vaddr < p[3] + p[5]:
                return vaddr - p[3] + p[2]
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
    """name -> bytes of a copy of the library `data` with that mistake."""
    e = Elf(data)
    at, version = e.first_version_needed()
    # The same length, every digit a 9: a version no library here has.
    newer = bytes(b"9"[0] if chr(c).isdigit() else c for c in version)
    b = bytearray(data)
    b[at:at + len(newer)] = newer
    return {
        "built for 32-bit": (e.patched(4, "<B", 1), "wrong ELF class: ELFCLASS32"),
        "built big-endian": (e.patched(5, "<B", 2), "ELF file data encoding not little-endian"),
        "built for another processor": (e.patched(0x12, "<H", 183), "built for another processor"),
        "linked as a program": (e.patched(0x10, "<H", 2), "cannot dynamically load executable"),
        "built against newer libraries": (bytes(b), "version `%s' not found" % newer.decode()),
    }
