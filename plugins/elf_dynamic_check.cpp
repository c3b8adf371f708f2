#include "plugins/elf_dynamic_check.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// The image: loadable segments and reads within them

constexpr uint64_t kUserSpaceEnd = uint64_t(1) << 47;
constexpr uint64_t kMaxSymbols = uint64_t(1) << 24;

struct Load {
    uint64_t vaddr, memsz, offset, filesz;
    bool exec, write;
};

class Image {
public:
    Image(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    const uint8_t* data_;
    size_t size_;
    std::vector<Load> loads;

    // The file offset of [vaddr, vaddr + bytes) when it lies in the
    // file-backed part of one segment.
    bool fileRange(uint64_t vaddr, uint64_t bytes, uint64_t* offset) const {
        for (const Load& l : loads) {
            if (vaddr < l.vaddr || vaddr - l.vaddr > l.filesz || bytes > l.filesz - (vaddr - l.vaddr)) continue;
            *offset = l.offset + (vaddr - l.vaddr);
            return true;
        }
        return false;
    }
    // Whether [vaddr, vaddr + bytes) lies in the memory of one segment
    // (writable when asked).
    bool memoryRange(uint64_t vaddr, uint64_t bytes, bool writable = false) const {
        for (const Load& l : loads)
            if (vaddr >= l.vaddr && vaddr - l.vaddr <= l.memsz && bytes <= l.memsz - (vaddr - l.vaddr) &&
                (!writable || l.write))
                return true;
        return false;
    }
    // Whether vaddr is code: inside an executable segment.
    bool code(uint64_t vaddr) const {
        for (const Load& l : loads)
            if (l.exec && vaddr >= l.vaddr && vaddr - l.vaddr < l.memsz) return true;
        return false;
    }
    // Whether a pointer the library may hold points into (or just past) it.
    bool pointer(uint64_t vaddr) const { return memoryRange(vaddr, 0); }

    template <typename T>
    T at(uint64_t offset) const {
        T v;
        memcpy(&v, data_ + offset, sizeof v);
        return v;
    }
};

bool powerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The dynamic entries, each tag's last value (NEEDED and the like: all).
struct Dynamic {
    std::map<int64_t, uint64_t> value;
    std::vector<uint64_t> names;  // string-table offsets of NEEDED, SONAME, RPATH, RUNPATH
    bool has(int64_t tag) const { return value.count(tag) != 0; }
    uint64_t get(int64_t tag) const { return value.at(tag); }
};

class Checker {
public:
    Checker(const uint8_t* data, size_t size) : img_(data, size) {}

    bool run(std::string* why) {
        const bool ok = segments() && dynamicSection() && strings() && symbols() && versions() &&
                        relocations() && initFini();
        if (!ok && why) *why = why_;
        return ok;
    }

private:
    bool fail(const std::string& reason) {
        why_ = reason;
        return false;
    }

    // -----------------------------------------------------------------------
    // Segments

    bool segments() {
        const auto eh = img_.at<Elf64_Ehdr>(0);
        if (eh.e_machine != EM_X86_64) return fail("built for another machine");
        if (eh.e_shnum > 0 && eh.e_shstrndx != SHN_UNDEF && eh.e_shstrndx >= eh.e_shnum)
            return fail("section name table index beyond the sections");
        bool has_dynamic = false;
        for (unsigned i = 0; i < eh.e_phnum; i++) {
            const auto ph = img_.at<Elf64_Phdr>(eh.e_phoff + uint64_t(i) * sizeof(Elf64_Phdr));
            if (ph.p_type == PT_DYNAMIC) {
                if (has_dynamic) return fail("two dynamic segments");
                has_dynamic = true;
                dyn_ph_ = ph;
            }
            if (ph.p_type == PT_TLS) {
                if (!(ph.p_align == 0 || powerOfTwo(ph.p_align)) || ph.p_memsz > (uint64_t(1) << 30) ||
                    ph.p_filesz > ph.p_memsz)
                    return fail("thread-local segment damaged");
            }
            if (ph.p_type != PT_LOAD) continue;
            const std::string which = "segment " + std::to_string(i);
            if (!powerOfTwo(ph.p_align)) return fail(which + ": alignment not a power of two");
            if (ph.p_vaddr >= kUserSpaceEnd || ph.p_memsz > kUserSpaceEnd - ph.p_vaddr)
                return fail(which + " beyond the address space");
            if (!img_.loads.empty()) {
                const Load& prev = img_.loads.back();
                if (ph.p_vaddr < prev.vaddr + prev.memsz) return fail(which + ": out of order or overlapping");
            }
            img_.loads.push_back(
                Load{ph.p_vaddr, ph.p_memsz, ph.p_offset, ph.p_filesz, (ph.p_flags & PF_X) != 0, (ph.p_flags & PF_W) != 0});
        }
        if (img_.loads.empty()) return fail("no loadable segment");
        if (std::none_of(img_.loads.begin(), img_.loads.end(), [](const Load& l) { return l.exec; }))
            return fail("no executable segment");
        if (!has_dynamic) return fail("no dynamic segment");
        return true;
    }

    // -----------------------------------------------------------------------
    // The dynamic section

    bool dynamicSection() {
        uint64_t off = 0;
        if (dyn_ph_.p_filesz < sizeof(Elf64_Dyn) || dyn_ph_.p_memsz != dyn_ph_.p_filesz ||
            !img_.fileRange(dyn_ph_.p_vaddr, dyn_ph_.p_filesz, &off) || off != dyn_ph_.p_offset)
            return fail("dynamic section outside the image");
        const uint64_t count = dyn_ph_.p_filesz / sizeof(Elf64_Dyn);
        bool ended = false;
        for (uint64_t k = 0; k < count && !ended; k++) {
            const auto d = img_.at<Elf64_Dyn>(off + k * sizeof(Elf64_Dyn));
            switch (d.d_tag) {
            case DT_NULL: ended = true; break;
            case DT_NEEDED: case DT_SONAME: case DT_RPATH: case DT_RUNPATH: dyn_.names.push_back(d.d_un.d_val); break;
            case DT_REL: case DT_RELSZ: case DT_RELENT: return fail("REL relocations, which x86-64 libraries do not use");
            case DT_PREINIT_ARRAY: return fail("a pre-init array, which only programs have");
            default: dyn_.value[d.d_tag] = d.d_un.d_val; break;
            }
        }
        if (!ended) return fail("dynamic section without its end entry");
        return true;
    }

    // -----------------------------------------------------------------------
    // Strings

    bool strings() {
        if (!dyn_.has(DT_STRTAB) || !dyn_.has(DT_STRSZ)) return fail("no string table");
        strsz_ = dyn_.get(DT_STRSZ);
        if (strsz_ == 0 || !img_.fileRange(dyn_.get(DT_STRTAB), strsz_, &strtab_))
            return fail("string table outside the image");
        if (img_.data_[strtab_ + strsz_ - 1] != 0) return fail("string table not ended");
        for (uint64_t name : dyn_.names)
            if (name >= strsz_) return fail("a library name beyond the string table");
        return true;
    }

    bool name(uint64_t offset) const { return offset < strsz_; }

    // -----------------------------------------------------------------------
    // Symbols and their hash tables

    bool symbols() {
        if (!dyn_.has(DT_SYMTAB)) return fail("no symbol table");
        if (dyn_.has(DT_SYMENT) && dyn_.get(DT_SYMENT) != sizeof(Elf64_Sym)) return fail("symbol entry size wrong");
        if (!dyn_.has(DT_GNU_HASH) && !dyn_.has(DT_HASH)) return fail("no symbol hash table");
        if (dyn_.has(DT_GNU_HASH) && !gnuHash()) return false;
        if (dyn_.has(DT_HASH) && !sysvHash()) return false;
        if (!img_.fileRange(dyn_.get(DT_SYMTAB), nsyms_ * sizeof(Elf64_Sym), &symtab_))
            return fail("symbol table outside the image");
        for (uint64_t k = 1; k < nsyms_; k++) {
            const auto s = img_.at<Elf64_Sym>(symtab_ + k * sizeof(Elf64_Sym));
            if (!name(s.st_name)) return fail("symbol " + std::to_string(k) + ": name beyond the string table");
            const int type = ELF64_ST_TYPE(s.st_info);
            if (s.st_shndx == SHN_UNDEF || s.st_shndx == SHN_ABS || type == STT_TLS) continue;
            if ((type == STT_FUNC || type == STT_GNU_IFUNC) && !img_.code(s.st_value))
                return fail("function symbol " + std::to_string(k) + " outside the code");
            if (!img_.pointer(s.st_value)) return fail("symbol " + std::to_string(k) + " outside the image");
        }
        return true;
    }

    // GNU hash: [nbuckets, symoffset, bloom words, shift], bloom, buckets, chains.
    bool gnuHash() {
        uint64_t off = 0;
        const uint64_t at = dyn_.get(DT_GNU_HASH);
        if (!img_.fileRange(at, 16, &off)) return fail("symbol hash table outside the image");
        const uint32_t nbuckets = img_.at<uint32_t>(off), symoffset = img_.at<uint32_t>(off + 4);
        const uint32_t bloom = img_.at<uint32_t>(off + 8);
        if (nbuckets == 0 || !powerOfTwo(bloom)) return fail("symbol hash table damaged");
        const uint64_t head = 16 + uint64_t(bloom) * 8 + uint64_t(nbuckets) * 4;
        if (!img_.fileRange(at, head, &off)) return fail("symbol hash table outside the image");
        uint64_t highest = 0;
        for (uint32_t b = 0; b < nbuckets; b++) {
            const uint32_t first = img_.at<uint32_t>(off + 16 + uint64_t(bloom) * 8 + uint64_t(b) * 4);
            if (first == 0) continue;
            if (first < symoffset || first >= kMaxSymbols) return fail("symbol hash table damaged");
            highest = std::max<uint64_t>(highest, first);
        }
        uint64_t count = std::max<uint64_t>(symoffset, 1);
        if (highest > 0) {
            // The chain of the last bucket in use ends at the last symbol.
            uint64_t k = highest;
            for (;;) {
                uint64_t chain = 0;
                if (k >= kMaxSymbols || !img_.fileRange(at + head + (k - symoffset) * 4, 4, &chain))
                    return fail("symbol hash chains outside the image");
                if (img_.at<uint32_t>(chain) & 1) break;
                k++;
            }
            count = k + 1;
        }
        if (symoffset > count) return fail("symbol hash table damaged");
        nsyms_ = std::max(nsyms_, count);
        return true;
    }

    // SysV hash: [nbucket, nchain], buckets, chains; nchain is the symbol count.
    bool sysvHash() {
        uint64_t off = 0;
        const uint64_t at = dyn_.get(DT_HASH);
        if (!img_.fileRange(at, 8, &off)) return fail("symbol hash table outside the image");
        const uint32_t nbucket = img_.at<uint32_t>(off), nchain = img_.at<uint32_t>(off + 4);
        if (nbucket == 0 || nchain >= kMaxSymbols ||
            !img_.fileRange(at, 8 + (uint64_t(nbucket) + nchain) * 4, &off))
            return fail("symbol hash table damaged");
        for (uint64_t k = 0; k < uint64_t(nbucket) + nchain; k++)
            if (img_.at<uint32_t>(off + 8 + k * 4) >= nchain) return fail("symbol hash table damaged");
        nsyms_ = std::max<uint64_t>(nsyms_, nchain);
        return true;
    }

    // -----------------------------------------------------------------------
    // Symbol versions

    bool versions() {
        uint64_t off = 0;
        if (dyn_.has(DT_VERSYM) && !img_.fileRange(dyn_.get(DT_VERSYM), nsyms_ * 2, &off))
            return fail("symbol versions outside the image");
        if (dyn_.has(DT_VERNEED) && !versionChain(DT_VERNEED, DT_VERNEEDNUM, true)) return false;
        if (dyn_.has(DT_VERDEF) && !versionChain(DT_VERDEF, DT_VERDEFNUM, false)) return false;
        return true;
    }

    // Walks the needed (or defined) versions: each record and its auxiliary
    // entries inside the image, their names in the string table.
    bool versionChain(int64_t tag, int64_t count_tag, bool needed) {
        const uint64_t want = dyn_.has(count_tag) ? dyn_.get(count_tag) : 0;
        if (want == 0 || want > 65535) return fail("version table count damaged");
        uint64_t at = dyn_.get(tag), off = 0, visited = 0;
        for (uint64_t n = 0; n < want; n++) {
            const uint64_t record = needed ? sizeof(Elf64_Verneed) : sizeof(Elf64_Verdef);
            if (!img_.fileRange(at, record, &off)) return fail("version table outside the image");
            uint64_t aux_at = 0, next = 0, entries = 0;
            if (needed) {
                const auto v = img_.at<Elf64_Verneed>(off);
                if (!name(v.vn_file)) return fail("version table name beyond the string table");
                aux_at = at + v.vn_aux, next = v.vn_next, entries = v.vn_cnt;
            } else {
                const auto v = img_.at<Elf64_Verdef>(off);
                aux_at = at + v.vd_aux, next = v.vd_next, entries = v.vd_cnt;
            }
            for (uint64_t a = 0; a < entries; a++) {
                // Far more entries than any library has: a loop in the table.
                if (++visited > (uint64_t(1) << 20)) return fail("version table damaged");
                uint64_t aoff = 0;
                if (needed) {
                    if (!img_.fileRange(aux_at, sizeof(Elf64_Vernaux), &aoff)) return fail("version table outside the image");
                    const auto x = img_.at<Elf64_Vernaux>(aoff);
                    if (!name(x.vna_name)) return fail("version table name beyond the string table");
                    aux_at += x.vna_next;
                    if (x.vna_next == 0 && a + 1 < entries) return fail("version table damaged");
                } else {
                    if (!img_.fileRange(aux_at, sizeof(Elf64_Verdaux), &aoff)) return fail("version table outside the image");
                    const auto x = img_.at<Elf64_Verdaux>(aoff);
                    if (!name(x.vda_name)) return fail("version table name beyond the string table");
                    aux_at += x.vda_next;
                    if (x.vda_next == 0 && a + 1 < entries) return fail("version table damaged");
                }
            }
            if ((next == 0) != (n + 1 == want)) return fail("version table count damaged");
            at += next;
        }
        return true;
    }

    // -----------------------------------------------------------------------
    // Relocations

    bool relocations() {
        if (dyn_.has(DT_RELAENT) && dyn_.get(DT_RELAENT) != sizeof(Elf64_Rela)) return fail("relocation entry size wrong");
        if (dyn_.has(DT_PLTGOT) && !img_.memoryRange(dyn_.get(DT_PLTGOT), 24, true))
            return fail("global offset table outside the writable image");
        uint64_t relative_count = dyn_.has(DT_RELACOUNT) ? dyn_.get(DT_RELACOUNT) : 0;
        if (dyn_.has(DT_RELA) != dyn_.has(DT_RELASZ)) return fail("relocations damaged");
        if (dyn_.has(DT_RELA) && !relocationTable(dyn_.get(DT_RELA), dyn_.get(DT_RELASZ), relative_count))
            return false;
        if (!dyn_.has(DT_RELA) && relative_count) return fail("relocations damaged");
        if (dyn_.has(DT_JMPREL)) {
            if (!dyn_.has(DT_PLTRELSZ) || (dyn_.has(DT_PLTREL) && dyn_.get(DT_PLTREL) != DT_RELA))
                return fail("procedure linkage relocations damaged");
            if (!relocationTable(dyn_.get(DT_JMPREL), dyn_.get(DT_PLTRELSZ), 0)) return false;
        }
        if (dyn_.has(DT_RELR) && !relrTable()) return false;
        return true;
    }

    bool relocationTable(uint64_t at, uint64_t bytes, uint64_t relative_first) {
        uint64_t off = 0;
        if (bytes % sizeof(Elf64_Rela) != 0 || !img_.fileRange(at, bytes, &off)) return fail("relocations outside the image");
        const uint64_t n = bytes / sizeof(Elf64_Rela);
        if (relative_first > n) return fail("relative relocation count beyond the relocations");
        for (uint64_t k = 0; k < n; k++) {
            const auto r = img_.at<Elf64_Rela>(off + k * sizeof(Elf64_Rela));
            const uint32_t type = ELF64_R_TYPE(r.r_info);
            const uint64_t sym = ELF64_R_SYM(r.r_info);
            const std::string which = "relocation " + std::to_string(k);
            if (k < relative_first && type != R_X86_64_RELATIVE) return fail(which + ": not relative as counted");
            uint64_t width = 8;
            switch (type) {
            case R_X86_64_NONE: continue;
            case R_X86_64_PC32: case R_X86_64_32: case R_X86_64_SIZE32: width = 4; break;
            case R_X86_64_64: case R_X86_64_GLOB_DAT: case R_X86_64_JUMP_SLOT: case R_X86_64_RELATIVE:
            case R_X86_64_DTPMOD64: case R_X86_64_DTPOFF64: case R_X86_64_TPOFF64: case R_X86_64_SIZE64:
            case R_X86_64_IRELATIVE: break;
            case R_X86_64_TLSDESC: width = 16; break;
            default: return fail(which + ": type " + std::to_string(type) + " unknown here");
            }
            if (sym >= nsyms_) return fail(which + ": symbol beyond the symbol table");
            if (!img_.memoryRange(r.r_offset, width)) return fail(which + ": target outside the image");
            if (type == R_X86_64_RELATIVE) {
                if (!img_.pointer(uint64_t(r.r_addend))) return fail(which + ": value outside the image");
                relative_[r.r_offset] = uint64_t(r.r_addend);
            } else if (type == R_X86_64_IRELATIVE) {
                if (!img_.code(uint64_t(r.r_addend))) return fail(which + ": resolver outside the code");
                relative_[r.r_offset] = uint64_t(r.r_addend);
            } else {
                relocated_[r.r_offset] = true;
            }
        }
        return true;
    }

    // RELR: addresses (even words) and bitmaps (odd words) of relative slots.
    bool relrTable() {
        uint64_t off = 0;
        const uint64_t bytes = dyn_.has(DT_RELRSZ) ? dyn_.get(DT_RELRSZ) : 0;
        if (bytes % 8 != 0 || !img_.fileRange(dyn_.get(DT_RELR), bytes, &off)) return fail("relative relocations outside the image");
        uint64_t base = 0;
        for (uint64_t k = 0; k < bytes / 8; k++) {
            const uint64_t w = img_.at<uint64_t>(off + 8 * k);
            if ((w & 1) == 0) {
                if (!img_.memoryRange(w, 8)) return fail("relative relocation outside the image");
                base = w + 8;
                continue;
            }
            for (uint64_t bits = w >> 1, at = base; bits; bits >>= 1, at += 8)
                if ((bits & 1) && !img_.memoryRange(at, 8)) return fail("relative relocation outside the image");
            base += 63 * 8;
        }
        return true;
    }

    // -----------------------------------------------------------------------
    // Functions the loader calls: init and fini, and their arrays

    bool initFini() {
        for (int64_t tag : {DT_INIT, DT_FINI})
            if (dyn_.has(tag) && !img_.code(dyn_.get(tag))) return fail("init or fini function outside the code");
        const int64_t arrays[][2] = {{DT_INIT_ARRAY, DT_INIT_ARRAYSZ}, {DT_FINI_ARRAY, DT_FINI_ARRAYSZ}};
        for (const auto& a : arrays) {
            if (!dyn_.has(a[0])) continue;
            const uint64_t at = dyn_.get(a[0]), bytes = dyn_.has(a[1]) ? dyn_.get(a[1]) : 0;
            uint64_t off = 0;
            if (bytes % 8 != 0 || !img_.memoryRange(at, bytes)) return fail("init or fini array outside the image");
            for (uint64_t slot = at; slot < at + bytes; slot += 8) {
                // What the slot holds once relocated: a relative value, a
                // symbol's address (checked with the symbols), or the bytes
                // the file gives it.
                auto rel = relative_.find(slot);
                if (rel != relative_.end()) {
                    if (!img_.code(rel->second)) return fail("init or fini array entry outside the code");
                    continue;
                }
                if (relocated_.count(slot)) continue;
                if (!img_.fileRange(slot, 8, &off)) return fail("init or fini array entry outside the code");
                const uint64_t v = img_.at<uint64_t>(off);
                if (v != 0 && v != ~uint64_t(0) && !img_.code(v)) return fail("init or fini array entry outside the code");
            }
        }
        return true;
    }

    Image img_;
    Elf64_Phdr dyn_ph_{};
    Dynamic dyn_;
    uint64_t strtab_ = 0, strsz_ = 0, symtab_ = 0, nsyms_ = 0;
    std::map<uint64_t, uint64_t> relative_;  // slot -> value of its relative relocation
    std::map<uint64_t, bool> relocated_;     // slots another relocation fills
    std::string why_;
};

}  // namespace

bool elfDynamicIsSound(const uint8_t* data, size_t size, std::string* why) {
    if (!data || size < sizeof(Elf64_Ehdr)) {
        if (why) *why = "file too short for an ELF header";
        return false;
    }
    return Checker(data, size).run(why);
}
