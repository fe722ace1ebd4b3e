// The run's input files, taken from the current directory by convention: the firmware image and
// the component XML that describes the package.
#include "session/files.h"

#include <dirent.h>
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "report/report.h"
#include "report/xml.h"
#include "session/options.h"
#include "session/session.h"

namespace {

using Compare = int (*)(const char*, const char*, size_t);

// Entries are taken in the order the listing gives them, whatever their kind, "." and ".."
// included; the extension is compared with the text from the name's last "." on.
int find_file_by(Compare compare, const char* dir, const char* prefix, const char* ext, char name[256]) {
  name[0] = '\0';
  DIR* listing = opendir(dir);
  if (listing == nullptr) return 0;
  size_t prefix_len = std::strlen(prefix);
  size_t ext_len = std::strlen(ext);
  int found = 0;
  while (struct dirent* entry = readdir(listing)) {
    const char* entry_name = entry->d_name;
    if (compare(entry_name, prefix, prefix_len) != 0) continue;
    const char* dot = std::strrchr(entry_name, '.');
    if (dot == nullptr || compare(dot, ext, ext_len) != 0) continue;
    std::snprintf(name, 256, "%s", entry_name);
    found = 1;
    break;
  }
  closedir(listing);
  return found;
}

}  // namespace

int find_file_exact(const char* dir, const char* prefix, const char* ext, char name[256]) {
  return find_file_by([](const char* a, const char* b, size_t n) { return std::strncmp(a, b, n); }, dir,
                      prefix, ext, name);
}

int find_file_nocase(const char* dir, const char* prefix, const char* ext, char name[256]) {
  return find_file_by([](const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }, dir,
                      prefix, ext, name);
}

int find_file(const char* dir, const char* prefix, const char* ext, char name[256]) {
  if (find_file_exact(dir, prefix, ext, name)) return 1;
  return find_file_nocase(dir, prefix, ext, name);
}

FILE* open_image_file(char name[256]) {
  FILE* image = nullptr;
  if (find_file(".", "", ".bin", name)) image = std::fopen(name, "rb");
  if (image == nullptr) {
    std::snprintf(name, 256, "%s", "firmware.bin");
    image = std::fopen(name, "rb");
  }
  if (image == nullptr) {
    int err = errno;
    set_error_detail("%s", shown_name(name, 80).text);
    exit_with_file_error(15, name, err);
  }
  return image;
}

void read_component_version(char name[256], FILE** component) {
  if (*component == nullptr) {
    if (!find_file(".", "zt", ".xml", name)) {
      error_detail[0] = '\0';
      exit_with_error(22);
    }
    if (!run_options.silent) std::printf("\nComponent XML file: %s\n", shown_name(name).text);
    *component = std::fopen(name, "rb");
  }
  if (read_xml_value(*component, "[0123456789.-]", "version", new_version) == 18) {
    set_error_detail("%s", "version");
    exit_with_error(18);
  }
  if (!run_options.silent) std::printf("%s reports firmware version %s\n", shown_name(name).text, new_version);
}
