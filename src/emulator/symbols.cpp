#include "emulator/symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

namespace kestrune::emu {

namespace {

// Function symbols of one ELF file, by offset from its load base.
using SymbolTable = std::map<std::uintptr_t, std::string>;

bool read_at(int fd, void* out, std::size_t bytes, off_t offset) {
  return pread(fd, out, bytes, offset) == static_cast<ssize_t>(bytes);
}

SymbolTable load_symbols(const char* path) {
  SymbolTable table;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return table;
  Elf64_Ehdr eh;
  if (read_at(fd, &eh, sizeof eh, 0) && eh.e_shentsize == sizeof(Elf64_Shdr)) {
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (read_at(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), static_cast<off_t>(eh.e_shoff))) {
      for (const Elf64_Shdr& sh : sections) {
        if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= sections.size()) continue;
        const Elf64_Shdr& strtab = sections[sh.sh_link];
        std::vector<Elf64_Sym> syms(sh.sh_size / sizeof(Elf64_Sym));
        std::vector<char> names(strtab.sh_size + 1, '\0');
        if (!read_at(fd, syms.data(), syms.size() * sizeof(Elf64_Sym), static_cast<off_t>(sh.sh_offset)) ||
            !read_at(fd, names.data(), strtab.sh_size, static_cast<off_t>(strtab.sh_offset)))
          continue;
        for (const Elf64_Sym& s : syms)
          if (ELF64_ST_TYPE(s.st_info) == STT_FUNC && s.st_value != 0 && s.st_name < strtab.sh_size)
            table.emplace(s.st_value, names.data() + s.st_name);
      }
    }
  }
  close(fd);
  return table;
}

std::string demangle(const std::string& mangled) {
  int status = 0;
  char* out = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return mangled;
  std::string result(out);
  std::free(out);
  return result;
}

// "void ns::(anonymous namespace)::name<T>(args)" -> "name".
std::string base_name(std::string_view sig) {
  // Cut the parameter list: the last top-level '(' ... ')' group.
  int depth = 0;
  std::size_t end = sig.size();
  for (std::size_t i = sig.size(); i-- > 0;) {
    const char c = sig[i];
    if (c == ')') ++depth;
    if (c == '(' && --depth == 0) {
      end = i;
      break;
    }
  }
  sig = sig.substr(0, end);
  // Drop trailing template arguments.
  if (!sig.empty() && sig.back() == '>') {
    depth = 0;
    for (std::size_t i = sig.size(); i-- > 0;) {
      if (sig[i] == '>') ++depth;
      if (sig[i] == '<' && --depth == 0) {
        sig = sig.substr(0, i);
        break;
      }
    }
  }
  // The last qualified component; a leading return type ends at a space.
  const std::size_t colon = sig.rfind("::");
  if (colon != std::string_view::npos) sig = sig.substr(colon + 2);
  const std::size_t space = sig.rfind(' ');
  if (space != std::string_view::npos) sig = sig.substr(space + 1);
  return std::string(sig);
}

std::string lookup(const void* kernel) {
  static std::mutex mutex;
  static std::map<std::string, SymbolTable>* tables = new std::map<std::string, SymbolTable>();
  Dl_info info{};
  char fallback[32];
  std::snprintf(fallback, sizeof fallback, "kernel@%p", kernel);
  if (dladdr(kernel, &info) == 0 || info.dli_fname == nullptr) return fallback;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = tables->find(info.dli_fname);
  if (it == tables->end()) it = tables->emplace(info.dli_fname, load_symbols(info.dli_fname)).first;
  const auto offset = reinterpret_cast<std::uintptr_t>(kernel) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  auto sym = it->second.find(offset);
  if (sym == it->second.end()) return fallback;
  return demangle(sym->second);
}

}  // namespace

std::string kernel_signature(const void* kernel) { return lookup(kernel); }

std::string kernel_name(const void* kernel) { return base_name(lookup(kernel)); }

}  // namespace kestrune::emu
