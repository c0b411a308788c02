#pragma once
// Libraries opened when the work that needs them first starts, not when the helper starts.
// Mapping and linking the video encoders, the toolkit and the D-Bus library was most of the
// helper's start-up, though many helpers never cast, drop files or read accessibility. Each user
// names the functions it calls in a table and looks all of them up as it opens the libraries, so
// a library or function that is missing is one failure at that moment, never a crash in the
// middle of the work.
//
// The libraries are named by their sonames and found as the dynamic linker finds any other, so
// the helper still works wherever its executable is copied.
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A table's member for one function, of the type the library's own header declares. Tables list
// their functions once, as an X-macro, and expand it with this and VH_BIND_SHARED_FUNCTION.
#define VH_SHARED_FUNCTION(name) decltype(&::name) name = nullptr;
// Within a binder of `libraries` and `table` (see open_table): "and this function is bound".
#define VH_BIND_SHARED_FUNCTION(name) &&libraries.bind(table.name, #name)

namespace helper::platform {

class SharedLibraries {
 public:
  // Opens every library, all its symbols resolved at once; nothing when one cannot be opened.
  // They stay loaded for the life of the process: what they hand out (threads, frames, windows)
  // may outlive any one user.
  static std::optional<SharedLibraries> open(const std::vector<std::string>& sonames);

  // Opens the libraries and fills a table with `bind_all(libraries, table)`; null when a library
  // or a function is missing.
  template <class Table, class BindAll>
  static std::unique_ptr<const Table> open_table(const std::vector<std::string>& sonames, BindAll bind_all) {
    const auto libraries = open(sonames);
    if (!libraries) return nullptr;
    auto table = std::make_unique<Table>();
    if (!bind_all(*libraries, *table)) return nullptr;
    return table;
  }

  // Points `function` at the named function of the first library (or a library it depends on)
  // that exports it; false when none does.
  template <class F>
  bool bind(F*& function, const char* name) const {
    void* const address = find(name);
    if (address) function = reinterpret_cast<F*>(address);
    return address != nullptr;
  }

 private:
  void* find(const char* name) const;

  std::vector<void*> handles_;
};

}  // namespace helper::platform
