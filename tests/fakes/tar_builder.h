#pragma once
// Builds gzip-compressed tar archives for tests, with any member the format can hold (absolute
// names, "..", links, devices), written with libarchive.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fakes {

class TarBuilder {
 public:
  TarBuilder& file(std::string name, std::string content, unsigned mode = 0644);
  TarBuilder& dir(std::string name, unsigned mode = 0755);
  TarBuilder& symlink(std::string name, std::string target);
  TarBuilder& hardlink(std::string name, std::string target);
  TarBuilder& fifo(std::string name);
  TarBuilder& char_device(std::string name);
  // Writes the archive; throws when libarchive fails.
  void write(const std::filesystem::path& path) const;
  // The archive's bytes.
  std::string bytes() const;

 private:
  enum class Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice };
  struct Entry {
    Kind kind;
    std::string name, content;
    unsigned mode;
  };
  std::vector<Entry> entries_;
};

}  // namespace fakes
