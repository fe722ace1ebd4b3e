// The device query and flash results documents, and the reader of the component XML.
#include "report/xml.h"

#include <cstring>

#include "report/report.h"
#include "session/session.h"

namespace {

// Component lines are read in pieces of at most 254 characters, each piece taken as a line.
constexpr int kPiece = 255;

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr const char* kCopiedTags[] = {"version", "revision", "filename"};

// Length of the well-formed UTF-8 sequence at `s`, or 0 when the bytes there are not one.
size_t utf8_length(const unsigned char* s) {
  unsigned char c = s[0];
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (n == 0 || (n == 3 && c > 0xEF)) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((s[i] & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && s[1] < 0xA0) return 0;   // overlong
  if (c == 0xED && s[1] >= 0xA0) return 0;  // surrogate
  if (c == 0xF0 && s[1] < 0x90) return 0;   // overlong
  if (c == 0xF4 && s[1] >= 0x90) return 0;  // above U+10FFFF
  return n;
}

// Writes a value inside a double-quoted attribute so that the document stays well-formed whatever
// the value holds: error texts carry quotes and newlines, paths and serial numbers any byte.
// Bytes that XML 1.0 cannot carry at all (other control characters, broken UTF-8) become "?".
void put_attribute(FILE* out, const char* value) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(value);
  while (*s != 0) {
    unsigned char c = *s;
    switch (c) {
      case '&': std::fputs("&amp;", out); break;
      case '<': std::fputs("&lt;", out); break;
      case '>': std::fputs("&gt;", out); break;
      case '"': std::fputs("&quot;", out); break;
      case '\'': std::fputs("&apos;", out); break;
      case '\n': std::fputs("&#10;", out); break;
      case '\r': std::fputs("&#13;", out); break;
      case '\t': std::fputs("&#9;", out); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::fputc('?', out);
        } else if (c >= 0x80) {
          size_t n = utf8_length(s);
          if (n == 0) {
            std::fputc('?', out);
          } else {
            std::fwrite(s, 1, n, out);
            s += n;
            continue;
          }
        } else {
          std::fputc(c, out);
        }
    }
    ++s;
  }
}

// One line "<prefix><value><suffix>" with the value escaped.
void put_line(FILE* out, const char* prefix, const char* value, const char* suffix) {
  std::fputs(prefix, out);
  put_attribute(out, value);
  std::fputs(suffix, out);
}

bool starts_element(const char* line, const char* tag) {
  char open[64];
  std::snprintf(open, sizeof open, "<%s>", tag);
  if (std::strstr(line, open) != nullptr) return true;
  std::snprintf(open, sizeof open, "<%s ", tag);
  return std::strstr(line, open) != nullptr;
}

const char* skip_space(const char* s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  return s;
}

// Whether `c` belongs to a scan set written as "[...]" (ranges a-b as the formatted-input rules
// read them; "-" first or last stands for itself).
bool in_set(const char* set, char c) {
  size_t n = std::strlen(set);
  if (n < 2 || set[0] != '[' || set[n - 1] != ']') return false;
  const char* body = set + 1;
  size_t len = n - 2;
  for (size_t i = 0; i < len; ++i) {
    if (i + 2 < len && body[i + 1] == '-') {
      if (c >= body[i] && c <= body[i + 2]) return true;
      i += 2;
    } else if (body[i] == c) {
      return true;
    }
  }
  return false;
}

// Matches " <TAG value = \"%[SET]" against one line as the formatted-input rules would: a blank
// takes any run of white space, other characters must be there, the set takes the longest
// non-empty run of its characters. The run is copied into `value`.
bool match_value_line(const char* line, const char* set, const char* tag, char value[256]) {
  const char* s = skip_space(line);
  if (*s++ != '<') return false;
  size_t tag_len = std::strlen(tag);
  if (std::strncmp(s, tag, tag_len) != 0) return false;
  s = skip_space(s + tag_len);
  if (std::strncmp(s, "value", 5) != 0) return false;
  s = skip_space(s + 5);
  if (*s++ != '=') return false;
  s = skip_space(s);
  if (*s++ != '"') return false;
  size_t n = 0;
  while (s[n] != '\0' && in_set(set, s[n]) && n < 255) ++n;
  if (n == 0) return false;
  std::memcpy(value, s, n);
  value[n] = '\0';
  return true;
}

}  // namespace

void copy_xml_element(FILE* out, FILE* component, char* line, size_t line_size, const char* tag) {
  std::fputs(line, out);
  if (std::strstr(line, "/>") != nullptr) return;
  char closing[64];
  std::snprintf(closing, sizeof closing, "</%s>", tag);
  int size = line_size > static_cast<size_t>(kPiece) ? kPiece : static_cast<int>(line_size);
  while (std::strstr(line, closing) == nullptr) {
    if (std::fgets(line, size, component) == nullptr) {
      line[0] = '\0';
      return;
    }
    std::fputs(line, out);
  }
}

int write_device_query(FILE* component, FILE* out) {
  std::fputs(kDeclaration, out);
  std::fputs("<zet_rom_discovery version=\"1.0.0.0\">\n", out);
  if (component != nullptr) {
    std::rewind(component);
    char line[256];
    while (std::fgets(line, kPiece, component) != nullptr) {
      for (const char* tag : kCopiedTags)
        if (starts_element(line, tag)) copy_xml_element(out, component, line, sizeof line, tag);
    }
  }
  std::fputs("<name value=\"Online ROM Flash Component for Linux - KV Integrated Starkeep 3\"/>\n", out);
  std::fputs("<alt_name value=\"KV Integrated Starkeep 3\"/>\n", out);
  std::fputs("   <type value=\"management-processor\" />\n", out);
  std::fputs("   <firmware_id value=\"ZET103C\"/>\n", out);
  std::fputs("   <duration value=\"120\" />\n", out);
  std::fputs("   <devices>\n", out);
  if (current_version[0] != '\0') {
    put_line(out, "      <device id=\"MPX 3:", serial_number, "\">\n");
    std::fputs("         <product_id value=\"0x3307103C\" />\n", out);
    put_line(out, "         <installed_version value=\"", current_version, "\" />\n");
    put_line(out, "         <action value=\"", flash_action, "\" />\n");
    std::fputs("         <shared value=\"no\" />\n", out);
    std::fputs("      </device>\n", out);
  }
  std::fputs("   </devices>\n", out);
  std::fputs("</zet_rom_discovery>\n", out);
  std::fflush(out);
  return 0;
}

void write_flash_results(FILE* out, const char* result, const char* message) {
  if (out == nullptr) return;
  std::fputs(kDeclaration, out);
  std::fputs("<zet_rom_flash_results version=\"1.0.0.0\">\n", out);
  std::fputs("   <flash_results>\n", out);
  put_line(out, "      <device id=\"MPX 3:", serial_number, "\">\n");
  if (message[0] != '\0') {
    put_line(out, "         <result value=\"", result, "\">\n");
    put_line(out, "            <message value=\"", message, "\" />\n");
    std::fputs("         </result>\n", out);
  } else {
    put_line(out, "         <result value=\"", result, "\" />\n");
  }
  std::fputs("      </device>\n", out);
  std::fputs("   </flash_results>\n", out);
  std::fputs("</zet_rom_flash_results>\n", out);
  std::fflush(out);
}

void write_flash_error(FILE* out, int code) {
  char message[264];
  std::snprintf(message, sizeof message, "%s [%s]", error_text(code), error_detail);
  write_flash_results(out, "error", message);
}

int read_xml_value(FILE* component, const char* charset, const char* tag, char value[256]) {
  if (component == nullptr) return 18;
  std::rewind(component);
  char line[256];
  while (std::fgets(line, kPiece, component) != nullptr)
    if (match_value_line(line, charset, tag, value)) return 0;
  return 18;
}
