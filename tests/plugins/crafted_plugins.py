"""Crafted copies of a whole plug-in library: each changes one thing the
dynamic loader or the plug-in loader trusts (ELF header, program headers,
dynamic entries, hash tables, relocations, symbols), as a hostile or broken
file would. A loader must refuse each with one line, never crash on it."""
import struct

# Dynamic tags (elf.h).
DT = {"NULL": 0, "NEEDED": 1, "PLTRELSZ": 2, "PLTGOT": 3, "HASH": 4, "STRTAB": 5, "SYMTAB": 6, "RELA": 7,
      "RELASZ": 8, "RELAENT": 9, "STRSZ": 10, "SYMENT": 11, "INIT": 12, "FINI": 13, "SONAME": 14, "RPATH": 15,
      "JMPREL": 23, "INIT_ARRAY": 25, "FINI_ARRAY": 26, "INIT_ARRAYSZ": 27, "FINI_ARRAYSZ": 28, "RUNPATH": 29,
      "GNU_HASH": 0x6ffffef5, "VERSYM": 0x6ffffff0, "RELACOUNT": 0x6ffffff9, "VERNEED": 0x6ffffffe,
      "VERNEEDNUM": 0x6fffffff}
PT_LOAD, PT_DYNAMIC, PT_TLS = 1, 2, 7
FAR = 0x7f0000000000  # an address no library of this size maps


class Elf:
    def __init__(self, data):
        self.data = bytes(data)
        self.phoff, self.shoff = struct.unpack_from("<QQ", data, 0x20)
        self.phentsize, self.phnum = struct.unpack_from("<HH", data, 0x36)
        self.ph = [struct.unpack_from("<IIQQQQQQ", data, self.phoff + i * self.phentsize) for i in range(self.phnum)]
        dyn = next(p for p in self.ph if p[0] == PT_DYNAMIC)
        self.dyn_off = dyn[2]
        self.dyn = []
        for k in range(dyn[5] // 16):
            tag, val = struct.unpack_from("<qQ", data, self.dyn_off + 16 * k)
            self.dyn.append((tag, val))
            if tag == 0:
                break
        self.loads = [p for p in self.ph if p[0] == PT_LOAD]

    def offset_of(self, vaddr):
        for p in self.loads:
            if p[3] <= vaddr < p[3] + p[5]:
                return vaddr - p[3] + p[2]
        raise KeyError(hex(vaddr))

    def value(self, tag):
        return next(v for t, v in self.dyn if t == DT[tag])

    def patched(self, offset, fmt, value):
        b = bytearray(self.data)
        struct.pack_into(fmt, b, offset, value)
        return bytes(b)

    def ph_field(self, index, field, value):
        # Elf64_Phdr: type, flags, offset, vaddr, paddr, filesz, memsz, align
        offsets = {"type": (0, "<I"), "flags": (4, "<I"), "offset": (8, "<Q"), "vaddr": (16, "<Q"),
                   "filesz": (32, "<Q"), "memsz": (40, "<Q"), "align": (48, "<Q")}
        at, fmt = offsets[field]
        return self.patched(self.phoff + index * self.phentsize + at, fmt, value)

    def index_of(self, kind, nth=0):
        return [i for i, p in enumerate(self.ph) if p[0] == kind][nth]

    def dyn_value(self, tag, value, nth=0):
        k = [i for i, (t, _) in enumerate(self.dyn) if t == DT[tag]][nth]
        return self.patched(self.dyn_off + 16 * k + 8, "<Q", value)

    def dyn_tag(self, tag, new_tag):
        k = [i for i, (t, _) in enumerate(self.dyn) if t == DT[tag]][0]
        return self.patched(self.dyn_off + 16 * k, "<q", new_tag)

    def symbol_offset(self, name):
        """File offset of the dynamic symbol `name`'s Elf64_Sym."""
        strtab, symtab = self.offset_of(self.value("STRTAB")), self.offset_of(self.value("SYMTAB"))
        want = name.encode() + b"\0"
        k = 1
        while True:
            at = symtab + 24 * k
            st_name = struct.unpack_from("<I", self.data, at)[0]
            if self.data[strtab + st_name:strtab + st_name + len(want)] == want:
                return at
            k += 1
            if at > len(self.data):
                raise KeyError(name)


def crafted_libraries(data):
    """name -> bytes of a crafted copy of the library `data`."""
    e = Elf(data)
    last_load = e.index_of(PT_LOAD, len(e.loads) - 1)
    text_load = next(i for i, p in enumerate(e.ph) if p[0] == PT_LOAD and p[1] & 1)
    dyn_ph = e.index_of(PT_DYNAMIC)
    gnu_hash = e.offset_of(e.value("GNU_HASH"))
    rela = e.offset_of(e.value("RELA"))
    jmprel = e.offset_of(e.value("JMPREL"))
    init_array = e.offset_of(e.value("INIT_ARRAY"))
    factory = e.symbol_offset("GetPluginFactory")
    verneed = e.offset_of(e.value("VERNEED"))
    out = {
        # ELF header
        "32-bit class": e.patched(4, "<B", 1),
        "big-endian": e.patched(5, "<B", 2),
        "another machine": e.patched(0x12, "<H", 183),
        "an executable": e.patched(0x10, "<H", 2),
        "program header size wrong": e.patched(0x36, "<H", 40),
        "no program headers": e.patched(0x38, "<H", 0),
        "65535 program headers": e.patched(0x38, "<H", 0xffff),
        "program headers at an odd offset": e.patched(0x20, "<Q", e.phoff + 1),
        "section header size wrong": e.patched(0x3a, "<H", 1),
        "section name index beyond": e.patched(0x3e, "<H", 0xfff0),
        # program headers
        "load align 0": e.ph_field(text_load, "align", 0),
        "load align not a power of two": e.ph_field(text_load, "align", 0x1003),
        "load vaddr not congruent to its offset": e.ph_field(text_load, "vaddr", e.ph[text_load][3] + 8),
        "load memsz huge": e.ph_field(last_load, "memsz", 1 << 46),
        "load vaddr beyond user space": e.ph_field(last_load, "vaddr", 1 << 62),
        "loads out of order": e.ph_field(1, "vaddr", 0x40000),
        "loads overlapping": e.ph_field(last_load, "vaddr", e.ph[text_load][3]),
        "dynamic outside every load": e.ph_field(dyn_ph, "vaddr", FAR),
        "dynamic of size 0": e.ph_field(dyn_ph, "filesz", 0),
        "dynamic beyond its load": e.ph_field(dyn_ph, "memsz", 1 << 30),
        "dynamic no load": e.ph_field(dyn_ph, "type", 0x70000000),
        "no loadable text": e.ph_field(text_load, "type", 4),
        # dynamic entries pointing away
        "strtab far": e.dyn_value("STRTAB", FAR),
        "strtab size huge": e.dyn_value("STRSZ", 1 << 40),
        "symtab far": e.dyn_value("SYMTAB", FAR),
        "symbol entry size 0": e.dyn_value("SYMENT", 0),
        "gnu hash far": e.dyn_value("GNU_HASH", FAR),
        "gnu hash no buckets": e.patched(gnu_hash, "<I", 0),
        "gnu hash bloom size 0": e.patched(gnu_hash + 8, "<I", 0),
        "gnu hash bloom size not a power of two": e.patched(gnu_hash + 8, "<I", 3),
        "gnu hash buckets huge": e.patched(gnu_hash, "<I", 0x7fffffff),
        "gnu hash symbol offset huge": e.patched(gnu_hash + 4, "<I", 0x7fffffff),
        "gnu hash bloom huge": e.patched(gnu_hash + 8, "<I", 1 << 30),
        "gnu hash first bucket beyond": e.patched(gnu_hash + 16 + 8 * struct.unpack_from("<I", data, gnu_hash + 8)[0],
                                                  "<I", 0x7ffffff0),
        "hash instead of gnu hash, far": e.dyn_tag("GNU_HASH", DT["HASH"]),
        "rela far": e.dyn_value("RELA", FAR),
        "rela size huge": e.dyn_value("RELASZ", 1 << 40),
        "rela entry size 0": e.dyn_value("RELAENT", 0),
        "relative count huge": e.dyn_value("RELACOUNT", 1 << 40),
        "plt relocations far": e.dyn_value("JMPREL", FAR),
        "plt relocations size huge": e.dyn_value("PLTRELSZ", 1 << 40),
        "init array far": e.dyn_value("INIT_ARRAY", FAR),
        "init array size huge": e.dyn_value("INIT_ARRAYSZ", 1 << 40),
        "fini array far": e.dyn_value("FINI_ARRAY", FAR),
        "init far": e.dyn_value("INIT", FAR),
        "init into data": e.dyn_value("INIT", e.value("INIT_ARRAY")),
        "versym far": e.dyn_value("VERSYM", FAR),
        "verneed far": e.dyn_value("VERNEED", FAR),
        "verneed count huge": e.dyn_value("VERNEEDNUM", 1 << 20),
        "verneed next far": e.patched(verneed + 12, "<I", 0x7ffffff0),
        "verneed aux far": e.patched(verneed + 8, "<I", 0x7ffffff0),
        "needed name beyond strtab": e.dyn_value("NEEDED", 1 << 40),
        "needed name at strtab end": e.dyn_value("NEEDED", e.value("STRSZ") - 1),
        "pltgot far": e.dyn_value("PLTGOT", FAR),
        "no terminating entry": e.ph_field(dyn_ph, "filesz", 16 * (len(e.dyn) - 1)),
        # relocations
        "relocation target far": e.patched(rela, "<Q", FAR),
        "relocation symbol beyond": e.patched(rela + 8, "<Q", (0xffffff << 32) | 1),
        "relocation of an unknown type": e.patched(rela + 8, "<Q", 0xff),
        "relative addend far": e.patched(rela + 16, "<q", FAR),
        "plt relocation target far": e.patched(jmprel, "<Q", FAR),
        "plt relocation symbol beyond": e.patched(jmprel + 8, "<Q", (0xffffff << 32) | 7),
        "init array entry far": e.patched(init_array, "<Q", FAR),
        # the factory symbol
        "factory at 0": e.patched(factory + 8, "<Q", 0),
        "factory far": e.patched(factory + 8, "<Q", FAR),
        "factory in data": e.patched(factory + 8, "<Q", e.value("INIT_ARRAY")),
        "factory name beyond strtab": e.patched(factory, "<I", 0x7ffffff0),
        "factory section beyond": e.patched(factory + 6, "<H", 0xfff0),
    }
    return out
