// Build-time generator of the stubs through which `kestrovia` binds its heavy libraries at first use.
//   lazy_stubs OUT.cpp [--eager EAGER.so]... LIBRARY.so...
// Reads each shared library's ELF file (x86-64): its SONAME from .dynamic and the functions it exports from
// .dynsym (defined STT_FUNC and STT_GNU_IFUNC, global or weak, default visibility, the default version of
// each name once). Writes one C++ file with, per library, a descriptor for src/core/lazy_library.h and
// top-level assembly for the x86-64 System V ABI:
//   - per function a hidden stub `name: jmp *slot(%rip)`, hidden so that it binds inside the executable only
//     and the libraries, once loaded, never see it;
//   - per function a thunk, the slot's first target, that pushes the function's index and jumps to
//   - the library's resolver, which keeps every argument register (rdi, rsi, rdx, rcx, r8, r9, rax for
//     the vector count of a variadic call, xmm0-7), calls kestrovia_lazy_bind with the stack aligned, puts
//     the registers back, drops the index and jumps to the bound function.
// Weak C++ functions (inline functions, templates' instances) are left out, and a weak C function's stub
// is weak, so that a definition of the executable's own wins. A name exported by two of the libraries is stubbed for
// the first one only, as a link would bind it. A name that an eagerly linked library (--eager) or the C and C++
// runtimes also export is not stubbed at all: the stub would take the executable's own calls of it away from the
// library they bind to now.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Exports {
  std::string soname;
  std::vector<std::string> functions;
  std::set<std::string, std::less<>> weak;
};

class Mapped {
 public:
  explicit Mapped(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("cannot open ") + path);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
      ::close(fd);
      throw std::runtime_error(std::string("not an ELF file: ") + path);
    }
    size_ = static_cast<std::size_t>(st.st_size);
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (data_ == MAP_FAILED) throw std::runtime_error(std::string("cannot map ") + path);
  }
  ~Mapped() { ::munmap(data_, size_); }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;

  // A checked view of `count` records of T at `offset`.
  template <typename T>
  const T* at(std::size_t offset, std::size_t count = 1) const {
    if (offset > size_ || count > (size_ - offset) / sizeof(T)) throw std::runtime_error("truncated ELF file");
    return reinterpret_cast<const T*>(static_cast<const char*>(data_) + offset);
  }
  std::string_view string(std::size_t table, std::size_t table_size, std::size_t index) const {
    if (index >= table_size) throw std::runtime_error("bad string index");
    const char* base = at<char>(table, table_size);
    const void* end = std::memchr(base + index, 0, table_size - index);
    if (!end) throw std::runtime_error("unterminated string");
    return {base + index, static_cast<std::size_t>(static_cast<const char*>(end) - (base + index))};
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

Exports read_exports(const char* path) {
  Mapped file(path);
  const auto& eh = *file.at<Elf64_Ehdr>(0);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_X86_64 || eh.e_type != ET_DYN)
    throw std::runtime_error(std::string("not an x86-64 shared library: ") + path);
  if (eh.e_shentsize != sizeof(Elf64_Shdr)) throw std::runtime_error("unexpected section header size");
  const auto* sections = file.at<Elf64_Shdr>(eh.e_shoff, eh.e_shnum);

  const Elf64_Shdr* dynsym = nullptr;
  const Elf64_Shdr* dynamic = nullptr;
  const Elf64_Shdr* versym = nullptr;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    if (sections[i].sh_type == SHT_DYNSYM) dynsym = &sections[i];
    if (sections[i].sh_type == SHT_DYNAMIC) dynamic = &sections[i];
    if (sections[i].sh_type == SHT_GNU_versym) versym = &sections[i];
  }
  if (!dynsym || !dynamic) throw std::runtime_error(std::string("no dynamic symbols in ") + path);
  auto strings_of = [&](const Elf64_Shdr& s) {
    if (s.sh_link >= eh.e_shnum) throw std::runtime_error("bad section link");
    return sections[s.sh_link];
  };

  Exports out;
  const Elf64_Shdr dynstr = strings_of(*dynamic);
  const std::size_t dyn_count = dynamic->sh_size / sizeof(Elf64_Dyn);
  for (const Elf64_Dyn* d = file.at<Elf64_Dyn>(dynamic->sh_offset, dyn_count); d->d_tag != DT_NULL; ++d) {
    if (d == file.at<Elf64_Dyn>(dynamic->sh_offset, dyn_count) + dyn_count) break;
    if (d->d_tag == DT_SONAME) out.soname = file.string(dynstr.sh_offset, dynstr.sh_size, d->d_un.d_val);
  }
  if (out.soname.empty()) throw std::runtime_error(std::string("no SONAME in ") + path);

  const Elf64_Shdr symstr = strings_of(*dynsym);
  const std::size_t count = dynsym->sh_size / sizeof(Elf64_Sym);
  const auto* symbols = file.at<Elf64_Sym>(dynsym->sh_offset, count);
  const Elf64_Half* versions = versym ? file.at<Elf64_Half>(versym->sh_offset, count) : nullptr;
  std::set<std::string_view> seen;
  for (std::size_t i = 1; i < count; ++i) {
    const Elf64_Sym& s = symbols[i];
    const unsigned type = ELF64_ST_TYPE(s.st_info);
    const unsigned bind = ELF64_ST_BIND(s.st_info);
    if (s.st_shndx == SHN_UNDEF || (type != STT_FUNC && type != STT_GNU_IFUNC)) continue;
    if ((bind != STB_GLOBAL && bind != STB_WEAK) || ELF64_ST_VISIBILITY(s.st_other) != STV_DEFAULT) continue;
    // A hidden version (name@VERSION beside name@@VERSION) is one no new link binds to.
    if (versions && (versions[i] & 0x8000)) continue;
    const std::string_view name = file.string(symstr.sh_offset, symstr.sh_size, s.st_name);
    if (name.empty() || name.find_first_of("\"\\\n") != std::string_view::npos) continue;
    // A weak C++ function is an inline function or a template's instance (the standard library's among
    // them): the executable makes its own wherever it uses one, and a stub could take its place.
    if (bind == STB_WEAK && name.starts_with("_Z")) continue;
    if (!seen.insert(name).second) continue;
    out.functions.emplace_back(name);
    if (bind == STB_WEAK) out.weak.emplace(name);
  }
  return out;
}

// The library's name as a C identifier: "libavcodec.so.59" -> "libavcodec_so_59".
std::string identifier(std::string_view soname) {
  std::string id;
  for (char c : soname) id += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return id;
}

void write_library(std::ostream& out, const Exports& lib) {
  const std::string id = identifier(lib.soname);
  const std::string slots = "kestrovia_lazy_slots_" + id;
  const std::string descriptor = "kestrovia_lazy_lib_" + id;
  const std::string resolver = ".Lkestrovia_lazy_resolve_" + id;
  const std::string thunk = ".Lkestrovia_lazy_thunk_" + id + "_";

  out << "\n// " << lib.soname << ": " << lib.functions.size() << " functions.\n";
  out << "extern \"C\" void* " << slots << "[];\n";
  out << "namespace {\nconstexpr char kNames_" << id << "[] =\n";
  std::vector<std::size_t> offsets;
  std::size_t offset = 0;
  for (const auto& name : lib.functions) {
    out << "    \"" << name << "\\0\"\n";
    offsets.push_back(offset);
    offset += name.size() + 1;
  }
  out << "    \"\";\nconstexpr std::uint32_t kOffsets_" << id << "[] = {";
  for (std::size_t i = 0; i < offsets.size(); ++i) out << (i % 16 ? " " : "\n    ") << offsets[i] << ",";
  out << " 0};\n}  // namespace\n";
  out << "extern \"C\" {\n__attribute__((visibility(\"hidden\"))) constinit kestrovia::core::lazy::Library "
      << descriptor << "{\"" << lib.soname << "\", kNames_" << id << ", kOffsets_" << id << ", " << slots << ", "
      << lib.functions.size() << ", {}, {nullptr}, {nullptr}, nullptr};\n}\n";
  out << "namespace {\n[[maybe_unused]] const bool kRegistered_" << id << " = kestrovia::core::lazy::register_library("
      << descriptor << ");\n}  // namespace\n";

  std::ostringstream s;
  s << ".pushsection .text.kestrovia_lazy,\"ax\",@progbits\n";
  for (std::size_t i = 0; i < lib.functions.size(); ++i) {
    const std::string& name = lib.functions[i];
    // A weak function stays weak: a definition of the executable's own wins over the stub.
    s << (lib.weak.contains(name) ? ".weak \"" : ".globl \"") << name << "\"\n.hidden \"" << name << "\"\n.type \""
      << name << "\",@function\n"
      << ".p2align 3\n\"" << name << "\":\n  jmp *" << slots << "+" << 8 * i << "(%rip)\n"
      << ".size \"" << name << "\",.-\"" << name << "\"\n";
  }
  for (std::size_t i = 0; i < lib.functions.size(); ++i)
    s << thunk << i << ":\n  pushq $" << i << "\n  jmp " << resolver << "\n";
  // At the thunk's entry %rsp is 8 past a multiple of 16; the index, %rbp and seven registers bring it to
  // a multiple, which the 128 bytes of vector registers keep.
  s << resolver << ":\n"
    << "  pushq %rbp\n  movq %rsp, %rbp\n"
    << "  pushq %rdi\n  pushq %rsi\n  pushq %rdx\n  pushq %rcx\n  pushq %r8\n  pushq %r9\n  pushq %rax\n"
    << "  subq $128, %rsp\n";
  for (int r = 0; r < 8; ++r) s << "  movdqa %xmm" << r << ", " << 16 * r << "(%rsp)\n";
  s << "  leaq " << descriptor << "(%rip), %rdi\n"
    << "  movq 8(%rbp), %rsi\n"
    << "  call kestrovia_lazy_bind@PLT\n"
    << "  movq %rax, %r11\n";
  for (int r = 0; r < 8; ++r) s << "  movdqa " << 16 * r << "(%rsp), %xmm" << r << "\n";
  s << "  addq $128, %rsp\n"
    << "  popq %rax\n  popq %r9\n  popq %r8\n  popq %rcx\n  popq %rdx\n  popq %rsi\n  popq %rdi\n"
    << "  popq %rbp\n  addq $8, %rsp\n  jmp *%r11\n"
    << ".popsection\n";
  s << ".pushsection .data.rel.kestrovia_lazy,\"aw\",@progbits\n.p2align 3\n"
    << ".globl " << slots << "\n.hidden " << slots << "\n"
    << slots << ":\n";
  for (std::size_t i = 0; i < lib.functions.size(); ++i) s << "  .quad " << thunk << i << "\n";
  if (lib.functions.empty()) s << "  .quad 0\n";
  s << ".popsection\n";

  // The assembly goes in as one raw literal; its delimiter never occurs in it.
  out << "__asm__(R\"kvlazy(\n" << s.str() << ")kvlazy\");\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: lazy_stubs OUT.cpp [--eager EAGER.so]... LIBRARY.so...\n");
    return 2;
  }
  try {
    std::ostringstream out;
    out << "// Generated by tools/lazy_stubs.cpp: stubs that bind these libraries at their first use.\n"
        << "#include <cstdint>\n\n#include \"core/lazy_library.h\"\n";
    std::set<std::string> stubbed;
    std::vector<const char*> libraries;
    for (int i = 2; i < argc; ++i) {
      if (std::string_view(argv[i]) == "--eager" && i + 1 < argc) {
        for (auto& name : read_exports(argv[++i]).functions) stubbed.insert(std::move(name));
      } else {
        libraries.push_back(argv[i]);
      }
    }
    for (const char* path : libraries) {
      Exports lib = read_exports(path);
      std::erase_if(lib.functions, [&](const std::string& name) {
        // This program links the C and C++ runtimes as the executable does: what they resolve stays theirs.
        return ::dlsym(RTLD_DEFAULT, name.c_str()) != nullptr || !stubbed.insert(name).second;
      });
      write_library(out, lib);
    }
    // Written only when it changed, so that an unchanged library costs no recompilation.
    const std::string text = out.str();
    std::ifstream old(argv[1], std::ios::binary);
    std::ostringstream previous;
    if (old) previous << old.rdbuf();
    if (!old || previous.str() != text) {
      std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
      file << text;
      if (!file.flush()) throw std::runtime_error(std::string("cannot write ") + argv[1]);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lazy_stubs: %s\n", e.what());
    return 1;
  }
  return 0;
}
