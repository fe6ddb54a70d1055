/*
 * Points chosen imports of an already loaded x86-64 library at other functions by rewriting its
 * jump slots. The dynamic section yields the symbol, string and relocation tables, a name is
 * matched to its slot through them, and the program headers tell which slots lie in memory the
 * loader made read-only. Slots are gathered for all names before the first store.
 */
#include "db_common/imports.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace quorvy::db_common {
namespace {

// Passed through dl_iterate_phdr: base goes in, the read-only range from `from` up to but not
// including `to` comes out. Without such a segment both ends stay 0 and no slot counts as sealed.
struct Relro {
    ElfW(Addr) base = 0;
    ElfW(Addr) from = 0, to = 0;
};

}  // namespace

bool redirect_imports(const char* library, std::initializer_list<Import> imports) {
    // RTLD_NOLOAD finds the library only when it is already in the process. The reference taken
    // here is given back at once, so the library has to stay loaded through its other users while
    // its tables are read and its slots written.
    void* handle = ::dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    link_map* map = nullptr;
    const bool found = ::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map;
    ::dlclose(handle);
    if (!found) return false;
    const ElfW(Addr) base = map->l_addr;
    // The loader has relocated the dynamic section's addresses in place.
    auto at = [base](ElfW(Addr) a) { return a < base ? a + base : a; };
    const ElfW(Sym)* symbols = nullptr;
    const char* names = nullptr;
    const ElfW(Rela)* slots = nullptr;
    std::size_t slots_size = 0;
    for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_SYMTAB) symbols = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr));
        else if (d->d_tag == DT_STRTAB) names = reinterpret_cast<const char*>(at(d->d_un.d_ptr));
        else if (d->d_tag == DT_JMPREL) slots = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr));
        else if (d->d_tag == DT_PLTRELSZ) slots_size = d->d_un.d_val;
    }
    if (!symbols || !names || !slots) return false;
    auto slot_of = [&](const char* name) -> void** {
        // The table's size is in bytes: 240 bytes of 24-byte entries are 10 slots.
        for (std::size_t i = 0; i < slots_size / sizeof(ElfW(Rela)); ++i) {
            const auto& r = slots[i];
            if (ELF64_R_TYPE(r.r_info) != R_X86_64_JUMP_SLOT) continue;
            if (std::strcmp(names + symbols[ELF64_R_SYM(r.r_info)].st_name, name) != 0) continue;
            return reinterpret_cast<void**>(base + r.r_offset);
        }
        return nullptr;
    };
    std::vector<void**> found_slots;
    for (const Import& i : imports) {
        void** slot = slot_of(i.name);
        if (!slot) return false;
        found_slots.push_back(slot);
    }
    Relro relro{.base = base};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* r = static_cast<Relro*>(data);
            if (info->dlpi_addr != r->base) return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& h = info->dlpi_phdr[i];
                if (h.p_type != PT_GNU_RELRO) continue;
                r->from = info->dlpi_addr + h.p_vaddr;
                r->to = r->from + h.p_memsz;
            }
            return 1;
        },
        &relro);
    const auto page = static_cast<ElfW(Addr)>(::sysconf(_SC_PAGESIZE));
    // Bound at load (full RELRO), the slots are made writable for the store and read-only again.
    auto store = [&](void** slot, void* to) {
        const auto where = reinterpret_cast<ElfW(Addr)>(slot);
        const bool sealed = where >= relro.from && where < relro.to;
        // Rounds down to the page start that mprotect requires: with 4096-byte pages, 0x5a18 gives
        // 0x5000.
        void* first = reinterpret_cast<void*>(where & ~(page - 1));
        if (sealed && ::mprotect(first, page, PROT_READ | PROT_WRITE) != 0) return false;
        // A thread calling through the slot meanwhile sees the old address or the new one, not a
        // mix of both.
        __atomic_store_n(slot, to, __ATOMIC_RELEASE);
        if (sealed) ::mprotect(first, page, PROT_READ);
        return true;
    };
    std::size_t n = 0;
    for (const Import& i : imports)
        if (!store(found_slots[n++], i.to)) return false;
    return true;
}

}  // namespace quorvy::db_common
